// The multi-language index build: the tree snapshot it walks, scanner choice
// from the extension survey, the document, its fallbacks, and the
// incremental refresh (equal to a full build, nothing rewritten when nothing
// changed, warm start from disk, the file watcher).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/index/index_document_io.h"
#include "brivet_core/index/index_refresh.h"
#include "brivet_core/index/records_snapshot.h"
#include "brivet_core/index/scanners/base_scanner.h"
#include "brivet_core/index/scanners/generic_scanner.h"
#include "brivet_core/index/scanners/scan_record.h"
#include "brivet_core/index/scanners/scanner_availability.h"
#include "brivet_core/index/source_files.h"
#include "brivet_core/index/tree_snapshot.h"
#include "tests/test_support.h"
#include "util/log.h"
#include "util/process.h"

namespace brivet {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using Strings = std::vector<std::string>;

// Collects the relative paths in the order `entries()` yields them, so comparing two of these
// lists checks the walk order as well as which paths are present.
Strings snapshot_paths(const TreeSnapshot& s) {
  Strings out;
  for (const TreeEntry* e : s.entries()) out.push_back(e->relative);
  return out;
}

// Sets a file's modification time to `seconds` since the epoch.
void set_mtime(const fs::path& path, long seconds) {
  // Both the access and the modification time get `seconds`. A failing ASSERT here returns only
  // from this helper, not from the calling test.
  struct utimbuf times {seconds, seconds};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// Files of the document as "language:relative_path".
Strings file_keys(const Json& doc) {
  Strings out;
  // `value()` turns a missing field into an empty string instead of throwing. The list keeps the
  // order of the "files" array, so comparing it to a literal also checks record order.
  for (const Json& f : doc.at("files")) out.push_back(f.value("language", "") + ":" + f.value("relative_path", ""));
  return out;
}

// Takes the document by value, so the caller's copy keeps its timestamp. Two builds differ in
// their timestamp, so every comparison of builds goes through this.
Json without_timestamp(Json doc) {
  doc.erase("timestamp");
  return doc;
}

// A full build that uses nothing from earlier builds.
Json full_build(const fs::path& root) {
  // Deleting the scan cache and using a fresh refresher leaves no earlier scan, on disk or in
  // memory, for this build to reuse. The result then serves as the reference for incremental
  // builds.
  fs::remove(root / "brivet" / "scan_cache.json");
  CodebaseIndexer indexer(root);
  IndexRefresher fresh(root);
  fresh.refresh(indexer, false);
  return indexer.index_data;
}

// The names pin down ordering: at each level the files come before the subdirectories ("a/z.py"
// before "a/sub/y.py"), and directory "a" comes before "a-b". "node_modules" is dropped by the
// default patterns. Only the top-level "brivet" directory is dropped by the third argument; a
// nested "deep/brivet" is kept.
TEST(TreeSnapshot, WalkOrderMatchesTheSourceFileSearchAndSkipsExclusions) {
  TempDir dir;
  for (const char* rel : {"b.py", "a.py", "a-b/x.py", "a/z.py", "a/sub/y.py", "node_modules/m.py", "brivet/index.json",
                          "deep/brivet/kept.py"}) {
    write_file(dir / rel, "x = 1\n");
  }
  TreeSnapshot snapshot(dir.path(), scanners::default_exclude_patterns(), {"brivet"});
  snapshot.walk();
  EXPECT_EQ(snapshot_paths(snapshot), (Strings{"a.py", "b.py", "a/z.py", "a/sub/y.py", "a-b/x.py", "deep/brivet/kept.py"}));
  Strings searched;
  // The source search is given no "brivet" exclusion, so paths under the top-level "brivet/" are
  // filtered out here with a prefix test (`rfind` at 0). "deep/brivet/kept.py" does not start with
  // that prefix and stays.
  for (const auto& f : find_source_files(dir.path(), SourceSearch{{".py"}, scanners::default_exclude_patterns(), 1 << 20})) {
    if (f.relative.rfind("brivet/", 0) != 0) searched.push_back(f.relative);
  }
  // Equal lists mean the snapshot walks in the same order as `find_source_files`, not merely over
  // the same set.
  EXPECT_EQ(snapshot_paths(snapshot), searched);
}

// A fixed seed (7) makes any failing round reproducible. Each of the 60 rounds makes three random
// edits and then checks the incrementally updated snapshot against a fresh walk.
TEST(TreeSnapshot, UpdatingChangedPathsEqualsWalkingAgain) {
  TempDir dir;
  std::mt19937 rng(7);
  const Strings dirs = {"", "p", "p/q", "r", "node_modules"};
  const Strings names = {"a.py", "b.js", "c.md"};
  TreeSnapshot snapshot(dir.path(), scanners::default_exclude_patterns());
  snapshot.walk();
  for (int round = 0; round < 60; ++round) {
    Strings touched;
    for (int k = 0; k < 3; ++k) {
      const std::string& d = dirs[rng() % dirs.size()];
      const std::string rel = (d.empty() ? "" : d + "/") + names[rng() % names.size()];
      // Values 0 and 1 write a file, 2 removes one, and 3 removes a whole directory. Writing is
      // therefore twice as likely as either kind of removal.
      switch (rng() % 4) {
        case 0:
        case 1:
          // The length runs from 0 to 49 bytes, so a rewrite can leave the size unchanged or
          // produce an empty file.
          write_file(dir / rel, std::string(rng() % 50, 'x'));
          touched.push_back(rel);
          break;
        case 2:
          // Removing a path that does not exist returns false rather than throwing. Such paths are
          // still reported to `update`, which must tolerate them.
          fs::remove(dir / rel);
          touched.push_back(rel);
          break;
        default:
          // The root is never removed, since that would delete the temporary directory itself.
          if (!d.empty()) {
            fs::remove_all(dir / d);
            touched.push_back(d);
          }
      }
    }
    // Only the touched paths are passed. These include excluded ones under node_modules and
    // directories deleted as a whole, so `update` has to derive every removed descendant from a
    // single directory path.
    const SnapshotChange change = snapshot.update(touched);
    TreeSnapshot walked(dir.path(), scanners::default_exclude_patterns());
    walked.walk();
    // Compares the paths first for a readable failure message, then the snapshots' own equality.
    ASSERT_EQ(snapshot_paths(snapshot), snapshot_paths(walked)) << "round " << round;
    ASSERT_TRUE(snapshot == walked) << "round " << round;
    (void)change;
  }
}

// An empty exclude list keeps every file. The test shows an edit to a file inside a directory as a
// plain change, an edit to a root file reported by name in `changed_root_files`, and a new file as
// a layout change.
TEST(TreeSnapshot, ReportsLayoutChangesApartFromEdits) {
  TempDir dir;
  write_file(dir / "pkg/a.py", "x = 1\n");
  write_file(dir / "package.json", "{}");
  TreeSnapshot snapshot(dir.path(), {});
  snapshot.walk();
  write_file(dir / "pkg/a.py", "x = 22\n");
  SnapshotChange c = snapshot.update({"pkg/a.py"});
  EXPECT_TRUE(c.changed);
  EXPECT_FALSE(c.layout_changed);
  write_file(dir / "package.json", "{\"name\": \"x\"}");
  c = snapshot.update({"package.json"});
  EXPECT_FALSE(c.layout_changed);
  EXPECT_EQ(c.changed_root_files, (Strings{"package.json"}));
  write_file(dir / "pkg/b.py", "");
  EXPECT_TRUE(snapshot.update({"pkg/b.py"}).layout_changed);
  // The same path is reported again with nothing changed on disk, and `update` reports no change.
  // It compares against its stored state rather than trusting that a reported path changed.
  EXPECT_FALSE(snapshot.update({"pkg/b.py"}).changed);
}

// `build` constructs a new indexer on every call, so one build can pass state to the next only
// through files on disk.
class MultiLanguageIndex : public ::testing::Test {
 protected:
  void SetUp() override { log::configure(); }
  Json build(bool force = false) {
    CodebaseIndexer indexer(dir.path());
    return indexer.build_multi_language_index(force);
  }
  TempDir dir;
};

// Covers several languages in one tree. vendor/ is excluded, and brivet_venv/ is left out of the
// extension survey, so its .rb file never brings in a Ruby scanner.
TEST_F(MultiLanguageIndex, DocumentOfAMixedProject) {
  write_file(dir / "app.py", "import os\n\nclass Service:\n    def run(self):\n        pass\n\ndef main():\n    pass\n");
  write_file(dir / "web/ui.ts", "export interface Props extends A, B {\n  x: number\n}\nfunction render(p) {\n  return p\n}\n");
  write_file(dir / "srv/main.go", "package main\n\ntype Server struct {\n\tport int\n}\n\nfunc (s *Server) Start() error {\n\treturn nil\n}\n");
  write_file(dir / "README.md", "How to def main here\n");
  write_file(dir / "conf/settings.yaml", "a: 1\n");
  write_file(dir / "lib.h", "static inline int add(int a, int b) { return a + b; }\n");
  write_file(dir / "lib.c", "int add(int a, int b) { return a + b; }\n");
  write_file(dir / "vendor/skip.go", "package skip\nfunc Skip() {\n}\n");
  write_file(dir / "brivet_venv/x.rb", "class X\nend\n");

  const Json doc = build();
  // This version string marks the multi-language document; the Python fallback writes "1.0"
  // instead.
  EXPECT_EQ(doc.at("metadata").at("index_version"), "3.0-true-multi-language");
  Strings keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  // The document's top-level keys are checked in order, not only as a set.
  EXPECT_EQ(keys, (Strings{"timestamp", "repo_path", "project_profile", "total_files", "files", "symbol_map", "metadata"}));
  const Strings files = file_keys(doc);
  for (const char* want : {"python:app.py", "typescript:web/ui.ts", "go:srv/main.go", "documentation:README.md",
                           "config:conf/settings.yaml", "cpp:lib.h", "c:lib.h", "c:lib.c"}) {
    EXPECT_NE(std::find(files.begin(), files.end(), want), files.end()) << want;
  }
  EXPECT_EQ(files.size(), 8u);  // nothing from vendor/; brivet_venv/ is surveyed out, so no ruby scanner
  EXPECT_EQ(doc.at("total_files"), 8);
  // functions: main, run, render (+ its "method" double), Server.Start, add x3 (cpp .h, c .h, c .c), doc "main"
  std::size_t functions = 0, classes = 0, symbols = 0;
  for (const Json& f : doc.at("files")) {
    for (const Json& s : f.at("symbols")) {
      ++symbols;
      const std::string t = s.at("type");
      // A "method" counts as a function here, so `total_functions` must include methods.
      functions += t == "function" || t == "method";
      classes += t == "class" || t == "struct" || t == "interface";
    }
  }
  // Each metadata total has to equal a count taken from the records themselves, so the totals
  // cannot drift from the file list.
  EXPECT_EQ(doc.at("metadata").at("total_symbols"), symbols);
  EXPECT_EQ(doc.at("metadata").at("total_functions"), functions);
  EXPECT_EQ(doc.at("metadata").at("total_classes"), classes);
  EXPECT_GE(classes, 3u);  // Service, Props, Server
  // The Go method is mapped under its receiver type as "Server.Start". Each symbol_map entry is an
  // array of locations, and the first one must point at the Go file.
  EXPECT_EQ(doc.at("symbol_map").at("Server.Start").at(0).at("file"), "srv/main.go");
  // The header's two records differ only in language and summary.
  Json cpp_header, c_header;
  for (const Json& f : doc.at("files")) {
    // The ternary picks which of the two copies receives the record, based on its language.
    if (f.at("relative_path") == "lib.h") (f.at("language") == "cpp" ? cpp_header : c_header) = f;
  }
  // The summary format shown is the capitalised language name, the file stem, then the function
  // names.
  EXPECT_EQ(cpp_header.at("summary"), "Cpp file: lib. Functions: add");
  EXPECT_EQ(c_header.at("summary"), "C file: lib. Functions: add");
  cpp_header.erase("language");
  cpp_header.erase("summary");
  c_header.erase("language");
  c_header.erase("summary");
  EXPECT_EQ(cpp_header, c_header);
  const Json& profile = doc.at("project_profile");
  // Exactly six profile keys, one of them "is_monorepo".
  EXPECT_EQ(profile.size(), 6u);
  EXPECT_TRUE(profile.contains("is_monorepo"));
}

// A project whose only TypeScript files are ES or CommonJS modules still gets
// the JavaScript scanner.
TEST_F(MultiLanguageIndex, TypeScriptModuleFilesAreScanned) {
  write_file(dir / "src/router.mts", "export class Router<T> {\n}\n");
  write_file(dir / "src/legacy.cts", "export interface Options {\n}\n");
  const Json doc = build();
  // Both module extensions are recorded as "typescript", and the expected order lists router.mts
  // before legacy.cts.
  EXPECT_EQ(file_keys(doc), (Strings{"typescript:src/router.mts", "typescript:src/legacy.cts"}));
  EXPECT_EQ(doc.at("symbol_map").at("Router").at(0).at("file"), "src/router.mts");
}

TEST_F(MultiLanguageIndex, FilesLinkedFromOutsideTheProjectAreLeftOut) {
  TempDir elsewhere;
  // The helper fills the project with entries tied to the other directory. A symlink to a file
  // outside is then added under pkg/.
  testing::add_unsafe_entries(dir.path(), elsewhere.path());
  fs::create_symlink(elsewhere / "secret.py", dir / "pkg/late.py");
  TreeSnapshot snapshot(dir.path(), {});
  snapshot.walk();
  // Only "alias.py" and "pkg/real.py" survive the walk; every entry that leads outside the project
  // is dropped.
  EXPECT_EQ(snapshot_paths(snapshot), (Strings{"alias.py", "pkg/real.py"}));
  // Reporting the outside entries through `update`, including their parent "pkg", must not let
  // them in either.
  snapshot.update({"outside.py", "pkg/late.py", "pkg"});  // as the watcher reports them
  EXPECT_EQ(snapshot_paths(snapshot), (Strings{"alias.py", "pkg/real.py"}));

  testing::finish_within(60, [&] {
    // `true` is passed as `force` to `build_multi_language_index`. The serialized document must
    // then contain no text from the outside files, while symbols of the kept files still appear.
    const Json doc = build(true);
    EXPECT_EQ(file_keys(doc), (Strings{"python:alias.py", "python:pkg/real.py"}));
    const std::string text = doc.dump();
    for (const char* outside : {"leaked_function", "secret doc", "root:"}) {
      EXPECT_EQ(text.find(outside), std::string::npos) << outside;
    }
    EXPECT_TRUE(doc.at("symbol_map").contains("real_function"));
  });
}

// The only file has an extension no scanner claims, so no scanner runs. The indexer then logs the
// fallback and produces the Python build, version "1.0", which finds no .py files.
TEST_F(MultiLanguageIndex, FallsBackToThePythonBuildWhenNothingIsScanned) {
  write_file(dir / "notes.xyz", "nothing known\n");
  log::begin_capture();
  const Json doc = build();
  const std::string log = log::end_capture();
  EXPECT_EQ(doc.at("metadata").at("index_version"), "1.0");
  EXPECT_EQ(doc.at("total_files"), 0);
  EXPECT_NE(log.find("No files scanned by any scanner. Falling back to Python scanning."), std::string::npos);
}

TEST_F(MultiLanguageIndex, MissingScannersAreSkippedWithAWarning) {
  write_file(dir / "a.go", "package a\nfunc A() {\n}\n");
  write_file(dir / "b.md", "text\n");
  // Availability is a global toggle, so it is restored right after the build and before any
  // expectation. A failing check therefore cannot leave Go disabled for later tests.
  scanners::set_scanner_available("go", false);
  log::begin_capture();
  const Json doc = build();
  const std::string log = log::end_capture();
  scanners::set_scanner_available("go", true);
  EXPECT_NE(log.find("GoScanner not available - skipping .go files"), std::string::npos);
  // The .go file is skipped entirely rather than handed to another scanner; only the markdown
  // record remains.
  EXPECT_EQ(file_keys(doc), (Strings{"documentation:b.md"}));
}

// An indexer whose project detection or one of whose scanners fails.
class FailingIndexer : public CodebaseIndexer {
 public:
  using CodebaseIndexer::CodebaseIndexer;
  // When set, project detection throws instead of returning a profile.
  bool fail_detection = false;
  Json _detect_project_profile() const override {
    if (fail_detection) throw std::runtime_error("detector broke");
    return CodebaseIndexer::_detect_project_profile();
  }
  std::vector<std::unique_ptr<scanners::BaseScanner>> _create_scanners_for_all_languages(
      const std::set<std::string>& extensions) const override {
    // Every regular scanner is kept, and one that always fails is appended after them.
    auto out = CodebaseIndexer::_create_scanners_for_all_languages(extensions);
    out.push_back(std::make_unique<BrokenScanner>(repo_path));
    return out;
  }

 private:
  struct BrokenScanner : scanners::GenericScanner {
    // It claims ".md" files under the name "broken", which is the name the containment log message
    // must show.
    explicit BrokenScanner(const fs::path& root) : GenericScanner(root, "broken", {".md"}) {}
    std::vector<const TreeEntry*> select_files(const TreeSnapshot&) const override {
      // Throwing while listing files exercises a failure before any file is scanned.
      throw std::runtime_error("cannot list");
    }
  };
};

// The first block shows that one scanner's exception is logged and the remaining scanners still
// index a.py.
TEST_F(MultiLanguageIndex, AFailingScannerOrDetectionIsContained) {
  write_file(dir / "a.py", "def f():\n    pass\n");
  {
    FailingIndexer indexer(dir.path());
    IndexRefresher refresher(dir.path());
    log::begin_capture();
    refresher.refresh(indexer, false);
    const std::string log = log::end_capture();
    EXPECT_NE(log.find("Scanner broken failed: cannot list"), std::string::npos);
    EXPECT_EQ(file_keys(indexer.index_data), (Strings{"python:a.py"}));
  }
  {
    // This block depends on the first one having written the index. The Python-only fallback finds
    // that stored index current and keeps its multi-language record "python:a.py".
    FailingIndexer indexer(dir.path());
    indexer.fail_detection = true;
    IndexRefresher refresher(dir.path());
    log::begin_capture();
    refresher.refresh(indexer, false);
    const std::string log = log::end_capture();
    EXPECT_NE(log.find("Project detection failed: detector broke. Falling back to Python-only indexing."),
              std::string::npos);
    // The Python-only build finds the stored index up to date and keeps it.
    EXPECT_NE(log.find("Index is up to date"), std::string::npos);
    EXPECT_EQ(file_keys(indexer.index_data), (Strings{"python:a.py"}));
  }
}

TEST(ScannerAvailability, AllComponentsAreAvailable) {
  // The table has six entries, keyed by component name and ordered, with "ctags" last.
  const auto table = scanners::scanner_availability();
  ASSERT_EQ(table.size(), 6u);
  EXPECT_EQ(table[0].first, "base_scanner");
  EXPECT_EQ(table[4].first, "generic");
  EXPECT_EQ(table[5].first, "ctags");
  // Universal Ctags is a program of the machine: available when installed.
  for (const auto& [key, ok] : table) EXPECT_TRUE(ok || (key == "ctags" && !find_program("ctags"))) << key;
}

// Edits a small project in rounds; after each, the incremental build must
// equal a full build.
TEST_F(MultiLanguageIndex, IncrementalBuildEqualsAFullBuild) {
  write_file(dir / "pkg/a.py", "def a():\n    pass\n");
  write_file(dir / "pkg/b.py", "class B:\n    pass\n");
  write_file(dir / "web/app.js", "function go(x) {\n  return x\n}\n");
  write_file(dir / "README.md", "# readme\n");
  std::mt19937 rng(11);
  const Strings candidates = {"pkg/a.py", "pkg/b.py",     "pkg/c.py",     "web/app.js",    "web/util.ts",
                              "README.md", "docs/guide.md", "cfg/app.yaml", "pkg/deep/d.go", "inc/x.h",
                              "src/y.c"};
  // One refresher finds changes on its own, the other through its watcher. Both must reach the
  // same document as a full build after every round.
  IndexRefresher incremental(dir.path()), watching(dir.path());
  watching.watch();
  for (int round = 0; round < 12; ++round) {
    for (int k = 0; k < 2; ++k) {
      const std::string& rel = candidates[rng() % candidates.size()];
      if (rng() % 3 == 0) {
        fs::remove(dir / rel);
      } else {
        write_file(dir / rel, "def f" + std::to_string(round) + "():\n    pass\nfunction g" + std::to_string(k) +
                                  "() {\n}\nclass C" + std::to_string(rng() % 5) + " {\n}\n");
      }
    }
    // Deleting a whole directory in round 6 checks that every record beneath it leaves both
    // indexes.
    if (round == 6) fs::remove_all(dir / "pkg");
    if (round % 4 == 3) {  // edits that change no file's set of records
      for (const char* rel : {"pkg/a.py", "README.md"}) {
        if (fs::exists(dir / rel)) write_file(dir / rel, testing::read_file(dir / rel) + "\n# more\n");
      }
    }
    // New indexers each round while the refreshers persist, so any carried state lives in the
    // refreshers and on disk.
    CodebaseIndexer indexer(dir.path()), watched(dir.path());
    incremental.refresh(indexer, false);
    watching.refresh(watched, false);
    const Json full_doc = full_build(dir.path());
    ASSERT_EQ(without_timestamp(indexer.index_data), without_timestamp(full_doc)) << "round " << round;
    ASSERT_EQ(without_timestamp(watched.index_data), without_timestamp(full_doc)) << "round " << round;
  }
}

// Fixing the modification times far in the past keeps the stamps trusted; a file stamped just
// before its scan would be rescanned once more.
TEST_F(MultiLanguageIndex, NothingIsRescannedOrRewrittenWhenNothingChanged) {
  write_file(dir / "a.py", "def a():\n    pass\n");
  write_file(dir / "b.md", "text\n");
  set_mtime(dir / "a.py", 1700000000);
  set_mtime(dir / "b.md", 1700000000);
  std::atomic<int> steps{0};
  // Post-build steps are registered globally and must be removed at the end, or the counter would
  // outlive this test.
  const int id = CodebaseIndexer::add_post_build_step("count", [&](CodebaseIndexer&) { ++steps; });

  IndexRefresher refresher(dir.path());
  CodebaseIndexer first(dir.path());
  auto outcome = refresher.refresh(first, false);
  EXPECT_TRUE(outcome.rebuilt);
  EXPECT_EQ(outcome.files_scanned, 2u);
  // The step ran once for the single rebuild.
  EXPECT_EQ(steps, 1);
  // The write time is saved to prove later refreshes leave the index file untouched.
  const auto written = fs::last_write_time(first.index_file);

  CodebaseIndexer second(dir.path());
  outcome = refresher.refresh(second, false);
  EXPECT_FALSE(outcome.rebuilt);
  EXPECT_EQ(outcome.files_scanned, 0u);
  // A new indexer served by the same refresher gets the same data without scanning and without the
  // file being written again.
  EXPECT_EQ(fs::last_write_time(second.index_file), written);
  EXPECT_EQ(second.index_data, first.index_data);

  // Touched without a change of content: scanned again, nothing rewritten.
  set_mtime(dir / "a.py", 1700000100);
  outcome = refresher.refresh(second, false);
  // A new time with unchanged content costs one rescan, but the records match, so nothing is
  // rebuilt or written.
  EXPECT_EQ(outcome.files_scanned, 1u);
  EXPECT_FALSE(outcome.rebuilt);

  // A new process starts warm from the files beside the index.
  IndexRefresher restarted(dir.path());
  CodebaseIndexer third(dir.path());
  // A new refresher reads what was stored beside the index, so it scans nothing. The step count
  // still being 1 shows that steps run only on a rebuild.
  outcome = restarted.refresh(third, false);
  EXPECT_EQ(outcome.files_scanned, 0u);
  EXPECT_FALSE(outcome.rebuilt);
  EXPECT_EQ(steps, 1);

  // The index file replaced by someone else is written again.
  CodebaseIndexer python_only(dir.path());
  // `build_index(true)` replaces the file with a Python-only document. The refresh notices this
  // and writes its own document again from the records it already holds, scanning nothing.
  python_only.build_index(true);
  outcome = restarted.refresh(third, false);
  EXPECT_TRUE(outcome.rebuilt);
  EXPECT_EQ(outcome.files_scanned, 0u);
  EXPECT_EQ(third.index_data.at("metadata").at("index_version"), "3.0-true-multi-language");
  CodebaseIndexer::remove_post_build_step(id);
}

// Beside the index lies a binary copy of its records, which a new process
// reads instead of the JSON document; a stale or damaged copy is ignored,
// never trusted, and written again.
TEST_F(MultiLanguageIndex, RecordsSnapshotFollowsTheIndexFile) {
  // The decorator, the star argument, the return annotation and a docstring with a non-ASCII
  // character give the binary copy strings and fields to preserve beyond plain names.
  write_file(dir / "app.py",
             "import os\n\n@cache\ndef main(a, *rest) -> int:\n    \"\"\"Start \u00e9.\"\"\"\n    return 1\n\n"
             "class Service:\n    def run(self):\n        pass\n");
  write_file(dir / "web/ui.ts", "export function render(p: string): string {\n  return p\n}\n");
  write_file(dir / "README.md", "# Title\n\ntext\n");
  IndexRefresher refresher(dir.path());
  CodebaseIndexer first(dir.path());
  refresher.refresh(first, false);

  const BuiltIndex from_json = read_index_file(first.index_file);
  std::string why;
  const auto snapshot = read_records_snapshot(first.index_file, &why);
  ASSERT_TRUE(snapshot) << why;
  ASSERT_EQ(snapshot->files.size(), from_json.files.size());
  // Compares record by record and then as whole documents, so a mismatch shows in the first
  // differing record.
  for (std::size_t i = 0; i < from_json.files.size(); ++i) EXPECT_EQ(*snapshot->files[i], *from_json.files[i]);
  EXPECT_EQ(to_document(*snapshot), to_document(from_json));

  // A new process starts from it and holds the same index.
  {
    IndexRefresher restarted(dir.path());
    CodebaseIndexer second(dir.path());
    EXPECT_FALSE(restarted.refresh(second, false).rebuilt);
    EXPECT_EQ(second.index_data, first.index_data);
  }

  // The index file written again by another writer: the copy is stale until
  // a process reads the document and writes the copy again.
  const std::string document = testing::read_file(first.index_file);
  fs::remove(first.index_file);
  write_file(first.index_file, document);
  EXPECT_FALSE(read_records_snapshot(first.index_file, &why));
  EXPECT_EQ(why, "stale snapshot");
  {
    IndexRefresher restarted(dir.path());
    CodebaseIndexer third(dir.path());
    // The new process falls back to the JSON document, keeps the same index without a rebuild, and
    // writes the copy again, as the next check confirms.
    EXPECT_FALSE(restarted.refresh(third, false).rebuilt);
    EXPECT_EQ(third.index_data, first.index_data);
  }
  ASSERT_TRUE(read_records_snapshot(first.index_file, &why)) << why;

  // Damaged copies (cut short, or with counts past their end) are refused.
  const fs::path file = records_snapshot_file(first.index_file);
  const std::string bytes = testing::read_file(file);
  // The cases match the damage named above: empty, cut short at several points, one byte short,
  // one byte extra, and a large count. Each must be refused with a non-empty reason, so the reader
  // requires the exact length.
  std::string huge_count = bytes.substr(0, 32);
  huge_count += std::string(8, '\xff');
  for (const std::string& damaged : {std::string(), bytes.substr(0, 8), bytes.substr(0, 40),
                                     bytes.substr(0, bytes.size() / 2), bytes.substr(0, bytes.size() - 1),
                                     bytes + "x", huge_count}) {
    write_file(file, damaged);
    why.clear();
    EXPECT_FALSE(read_records_snapshot(first.index_file, &why)) << damaged.size();
    EXPECT_FALSE(why.empty());
  }
  IndexRefresher restarted(dir.path());
  CodebaseIndexer fourth(dir.path());
  // After all this damage a new process still holds the same index without a rebuild, read from
  // the JSON document instead.
  EXPECT_FALSE(restarted.refresh(fourth, false).rebuilt);
  EXPECT_EQ(fourth.index_data, first.index_data);
}

// A file written just before it was scanned may change again within the same
// modification-time tick: it is scanned once more, then only its content is
// compared until its stamps can be trusted, never rescanned at every refresh.
TEST_F(MultiLanguageIndex, AFileWrittenJustBeforeItsScanIsRescannedOnceThenCheckedByContent) {
  write_file(dir / "old.py", "def old():\n    pass\n");
  set_mtime(dir / "old.py", 1700000000);
  // Taken just before the write, this time bounds how long the later same-tick check may take.
  const auto written_at = std::chrono::steady_clock::now();
  write_file(dir / "fresh.py", "def f():\n    pass\n");
  struct stat st {};
  // The stamps are saved so they can be restored after the later rewrite.
  ASSERT_EQ(::stat((dir / "fresh.py").c_str(), &st), 0);
  IndexRefresher refresher(dir.path());  // walks the tree: stamps alone tell it what changed
  CodebaseIndexer indexer(dir.path());
  EXPECT_EQ(refresher.refresh(indexer, false).files_scanned, 2u);

  log::begin_capture();
  std::size_t rescanned = 0;
  for (int i = 0; i < 5; ++i) {
    const auto outcome = refresher.refresh(indexer, false);
    rescanned += outcome.files_scanned;
    EXPECT_FALSE(outcome.rebuilt);
  }
  const std::string log = log::end_capture();
  EXPECT_LE(rescanned, 1u) << log;  // once while its stamps are too recent to trust, then by its hash
  // `find` equals `rfind` only when "Rescanning" occurs at most once; both give npos when it never
  // occurs.
  EXPECT_EQ(log.find("Rescanning"), log.rfind("Rescanning")) << log;  // at most one such line

  // Within the same tick, a write that keeps size and time is caught by the content check.
  if (std::chrono::steady_clock::now() - written_at > std::chrono::milliseconds(800)) {
    GTEST_SKIP() << "the machine was too slow to stay within the modification-time window";
  }
  // "def g" is the same length as "def f", so the size is unchanged as well.
  write_file(dir / "fresh.py", "def g():\n    pass\n");
  const struct timespec same[2] = {st.st_atim, st.st_mtim};
  // Restores the saved access and modification times, leaving size and stamps identical; only
  // comparing content can find the edit.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "fresh.py").c_str(), same, 0), 0);
  const auto outcome = refresher.refresh(indexer, false);
  EXPECT_TRUE(outcome.rebuilt);
  EXPECT_NE(indexer.index_data.dump().find("\"g\""), std::string::npos);
}

// The framework comes from the content of requirements.txt, so a content-only edit must still
// update the profile.
TEST_F(MultiLanguageIndex, ProfileFollowsTheMarkerFiles) {
  write_file(dir / "app.py", "def a():\n    pass\n");
  write_file(dir / "requirements.txt", "flask==2.0\n");
  IndexRefresher refresher(dir.path());
  refresher.watch();
  CodebaseIndexer indexer(dir.path());
  refresher.refresh(indexer, false);
  EXPECT_EQ(indexer.index_data.at("project_profile").at("framework"), "Flask");
  write_file(dir / "requirements.txt", "django>=4\n");  // content only: same files
  refresher.refresh(indexer, false);
  EXPECT_EQ(indexer.index_data.at("project_profile").at("framework"), "Django");
  write_file(dir / "main.py", "");  // a new entry point
  refresher.refresh(indexer, false);
  // The new main.py is listed before app.py in `entry_points`.
  EXPECT_EQ(indexer.index_data.at("project_profile").at("entry_points"), Json::array({"main.py", "app.py"}));
}

TEST_F(MultiLanguageIndex, BackgroundWriteFinishesWhatTheRefreshReturned) {
  write_file(dir / "a.py", "def a():\n    pass\n");
  std::atomic<int> steps{0};
  const int id = CodebaseIndexer::add_post_build_step("count", [&](CodebaseIndexer&) { ++steps; });
  IndexRefresher refresher(dir.path());
  CodebaseIndexer indexer(dir.path());
  // With `fill_indexer` false, `index_data` stays empty and the document is written on another
  // thread.
  auto outcome = refresher.refresh(indexer, false, /*fill_indexer=*/false, /*write_in_background=*/true);
  EXPECT_TRUE(outcome.rebuilt);
  EXPECT_TRUE(indexer.index_data.empty());
  for (int round = 0; round < 5; ++round) {  // later writes replace earlier ones not yet started
    write_file(dir / "a.py", "def a" + std::to_string(round) + "():\n    pass\n");
    // A distinct old stamp each round lets the stamps alone reveal every edit.
    set_mtime(dir / "a.py", 1700000000 + round);
    outcome = refresher.refresh(indexer, false, false, true);
  }
  EXPECT_EQ(outcome.index, nullptr);
  // Only after waiting is the file on disk complete. It must hold the records of the last refresh,
  // since later writes replace pending ones.
  refresher.wait_for_writes();
  const Json written = read_index_document(indexer.index_file);
  ASSERT_EQ(written.at("files").size(), outcome.records.size());
  EXPECT_EQ(written.at("files").at(0), scanners::to_index_record(*outcome.records.at(0)));
  // At least one step ran. An exact count would depend on how many pending writes were replaced.
  EXPECT_GE(steps, 1);
  // Nothing changed since: nothing is written again.
  const int steps_before = steps;
  outcome = refresher.refresh(indexer, false, false, true);
  refresher.wait_for_writes();
  EXPECT_FALSE(outcome.rebuilt);
  EXPECT_EQ(steps, steps_before);
  CodebaseIndexer::remove_post_build_step(id);
  // The background result must equal a full build apart from the timestamp.
  EXPECT_EQ(without_timestamp(written), without_timestamp(full_build(dir.path())));
}

TEST_F(MultiLanguageIndex, WatcherReportsWhatChanged) {
  write_file(dir / "a.py", "def a():\n    pass\n");
  IndexRefresher refresher(dir.path());
  refresher.watch();
  CodebaseIndexer indexer(dir.path());
  refresher.refresh(indexer, false);
  ASSERT_TRUE(refresher.watching());

  // A file in a new subdirectory and a deletion both have to arrive through the watcher's reports.
  write_file(dir / "sub/new.py", "def fresh():\n    pass\n");
  fs::remove(dir / "a.py");
  const auto outcome = refresher.refresh(indexer, false);
  EXPECT_TRUE(outcome.rebuilt);
  EXPECT_EQ(file_keys(indexer.index_data), (Strings{"python:sub/new.py"}));
  EXPECT_EQ(without_timestamp(indexer.index_data), without_timestamp(full_build(dir.path())));
}

// The server refreshes the index before each query and writes it in the
// background; an edit between queries reaches the index through the watcher.
TEST(QueryIndexRefresh, ServerKeepsTheIndexCurrent) {
  TempDir root, home;
  write_file(root / "app.py", "def first():\n    pass\n");
  // BRIVET_HOME points at the source tree, and HOME at an empty temporary directory.
  testing::ServerProcess server(root.path(), {{"BRIVET_HOME", BRIVET_SOURCE_DIR}, {"HOME", home.path().string()}});
  auto query = [&] {
    httplib::Client client("127.0.0.1", server.port());
    // The read timeout is 60 seconds and 0 microseconds. The ASSERT below returns only from this
    // lambda.
    client.set_read_timeout(60, 0);
    auto res = client.Post("/query", R"({"instruction": "where is the parser"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  };
  // Waits until the index file lists `symbol`.
  auto index_has = [&](const std::string& symbol) {
    // Up to 200 tries, 50 ms apart. The background write can finish after the query returns, and a
    // read that throws just counts as not ready yet.
    for (int i = 0; i < 200; ++i) {
      try {
        const Json doc = read_index_document(root / "brivet/index.json");
        if (doc.at("metadata").at("index_version") == "3.0-true-multi-language" &&
            doc.at("symbol_map").contains(symbol)) {
          return true;
        }
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  query();
  EXPECT_TRUE(index_has("first"));
  // The edit happens between queries, so the second query's refresh must pick it up, as the next
  // check confirms.
  write_file(root / "web/ui.js", "function second() {\n}\n");
  query();
  EXPECT_TRUE(index_has("second"));
  // The server's refreshes leave the scan cache beside the index.
  EXPECT_TRUE(fs::exists(root / "brivet/scan_cache.json"));
}

}  // namespace
}  // namespace brivet
