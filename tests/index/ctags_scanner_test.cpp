// Universal Ctags as the symbol source for languages without a scanner of
// our own: kinds, qualified names, end lines, arguments, return types and
// doc comments per language; recall against ctags itself; binary files and
// odd file names; a ctags that hangs, crashes or is missing (a fake
// executable named by BRIVET_CTAGS); and the multi-language build with an
// incremental refresh.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/index/index_refresh.h"
#include "brivet_core/index/scanners/ctags_engine.h"
#include "brivet_core/index/scanners/ctags_scanner.h"
#include "brivet_core/index/scanners/doc_comments.h"
#include "brivet_core/index/scanners/text_lines.h"
#include "tests/test_support.h"
#include "util/log.h"
#include "util/process.h"

namespace brivet::scanners {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using Strings = std::vector<std::string>;

bool have_ctags() { return find_program("ctags").has_value(); }

// Expands to two statements, so it must stand at the top level of a test body rather than as the
// branch of an unbraced if. When ctags is missing the test is skipped. Otherwise the ScopedEnv,
// alive to the end of the enclosing scope, holds BRIVET_CTAGS at no value, so the real ctags is
// used rather than a fake executable named by the environment.
#define REQUIRE_CTAGS()                                                              \
  if (!have_ctags()) GTEST_SKIP() << "Universal Ctags (ctags) is not installed here"; \
  ScopedEnv ctags_env_("BRIVET_CTAGS", std::nullopt)

// Returns the first symbol with both the given type and name, or nullptr; where a name repeats
// with the same type, only the earliest entry is checked.
const SymbolInfo* find_symbol(const ScanResult& r, const std::string& type, const std::string& name) {
  for (const auto& s : r.symbols) {
    if (s.type == type && s.name == name) return &s;
  }
  return nullptr;
}

// Renders every symbol as type:name@start-end on its own line, for example "struct:Point@4-6", so
// a failed lookup prints everything the scanner did find.
std::string describe(const ScanResult& r) {
  std::string out;
  for (const auto& s : r.symbols) {
    out += s.type + ":" + s.name + "@" + std::to_string(s.line_start) + "-" + std::to_string(s.line_end) + "\n";
  }
  return out;
}

// Builds a fresh engine for each call and throws when none can be created, which turns a broken
// setup into a test error rather than a quiet nullopt. The scanner is given the extensions the
// engine maps to the language, and the file is passed as an absolute path under root. A nullopt
// from scan_file is returned unchanged.
std::optional<ScanResult> scan(const fs::path& root, const std::string& rel, const std::string& language) {
  auto engine = CtagsEngine::create();
  if (!engine) throw std::runtime_error("ctags engine not available");
  CtagsScanner scanner(root, language, engine->extensions_of(language), engine);
  return scanner.scan_file(root / rel);
}

// What one symbol must look like; unset fields are not checked.
struct Expect {
  // Kind and name as the scanner reports them, including qualified names such as "Shape.area".
  std::string type, name;
  // Both lines are always compared, so every entry must set them; they are 1-based and match the
  // numbers annotated beside the sources.
  int start = 0, end = 0;
  // Brace-initialising an optional with {} leaves it empty and skips the check, whereas Strings{}
  // demands an empty argument list: Java's run() must have no arguments, while Rust's Point struct
  // has its arguments not checked at all.
  std::optional<Strings> args = std::nullopt;
  std::optional<std::string> returns = std::nullopt;
  std::optional<std::string> doc = std::nullopt;
};

// One source file per language, written at a path relative to a fresh temporary directory, with
// the symbols it must yield.
struct LanguageCase {
  std::string language, file, source;
  std::vector<Expect> expect;
};

// Built once on first use and shared by the per-language test and the recall test, so changing a
// source changes what both check. Each source line carries its 1-based number in a trailing
// comment, and the Expect start and end values refer to those numbers.
const std::vector<LanguageCase>& language_cases() {
  static const std::vector<LanguageCase> cases = {
      {"rust", "src/shapes.rs",
       "//! Shapes.\n"                                   // 1
       "/// A point.\n"                                  // 2
       "#[derive(Debug)]\n"                              // 3
       "pub struct Point {\n"                            // 4
       "    x: i32,\n"                                   // 5
       "}\n"                                             // 6
       "\n"                                              // 7
       "impl Point {\n"                                  // 8
       "    /// Makes one.\n"                            // 9
       "    pub fn new(x: i32, m: HashMap<u8, u8>) -> Point {\n"  // 10
       "        if x > 0 { Point { x } } else { Point { x: 0 } }\n"  // 11
       "    }\n"                                         // 12
       "}\n"                                             // 13
       "\n"                                              // 14
       "pub trait Shape {\n"                             // 15
       "    fn area(&self) -> f64;\n"                    // 16
       "}\n"                                             // 17
       "enum Color { Red, Green }\n"                     // 18
       "macro_rules! square { ($x:expr) => { $x * $x }; }\n"  // 19
       "mod inner {\n"                                   // 20
       "    pub fn helper<'a>(s: &'a str) -> &'a str { s }\n"  // 21
       "}\n",                                            // 22
       {{"struct", "Point", 4, 6, {}, {}, "A point."},
        {"field", "x", 5, 5},
        {"impl", "Point", 8, 13},
        {"method", "new", 10, 12, Strings{"x: i32", "m: HashMap<u8, u8>"}, "Point", "Makes one."},
        {"interface", "Shape", 15, 17},
        {"method", "area", 16, 16, Strings{"&self"}, "f64"},
        {"enum", "Color", 18, 18},
        {"enumerator", "Red", 18, 18},
        {"macro", "square", 19, 19},
        {"module", "inner", 20, 22},
        {"function", "helper", 21, 21, Strings{"s: &'a str"}, "&'a str"}}},
      {"java", "src/A.java",
       "package demo;\n"                                 // 1
       "/** A runner. */\n"                              // 2
       "public class A implements Runnable {\n"          // 3
       "  private int count;\n"                          // 4
       "  /**\n"                                         // 5
       "   * Runs once.\n"                               // 6
       "   * @return nothing\n"                          // 7
       "   */\n"                                         // 8
       "  @Override\n"                                   // 9
       "  public void run() {\n"                         // 10
       "    count++;\n"                                  // 11
       "  }\n"                                           // 12
       "  static int make(int n, java.util.Map<String, Integer> m) { return n; }\n"  // 13
       "  interface Listener { void heard(String s); }\n"  // 14
       "  enum Mode { ON, OFF }\n"                       // 15
       "}\n",                                            // 16
       {{"module", "demo", 1, 1},
        {"class", "A", 3, 16, {}, {}, "A runner."},
        {"field", "count", 4, 4},
        {"method", "run", 10, 12, Strings{}, {}, "Runs once."},
        {"method", "make", 13, 13, Strings{"int n", "java.util.Map<String, Integer> m"}},
        {"interface", "Listener", 14, 14},
        {"method", "heard", 14, 14, Strings{"String s"}},
        {"enum", "Mode", 15, 15},
        {"enumerator", "ON", 15, 15}}},
      {"cpp", "src/geo.cpp",
       "#define MAX(a, b) ((a) > (b) ? (a) : (b))\n"     // 1
       "namespace geo {\n"                               // 2
       "typedef unsigned long ulong;\n"                  // 3
       "struct P { int x; int y; };\n"                   // 4
       "enum class Color { Red, Green };\n"              // 5
       "/** A shape. */\n"                               // 6
       "class Shape {\n"                                 // 7
       " public:\n"                                      // 8
       "  int area(int scale, const char* unit) const;\n"  // 9
       "  void reset() { }\n"                            // 10
       " private:\n"                                     // 11
       "  int size_;\n"                                  // 12
       "};\n"                                            // 13
       "/** Area in units. */\n"                         // 14
       "int Shape::area(int scale, const char* unit) const {\n"  // 15
       "  return size_ * scale;\n"                       // 16
       "}\n"                                             // 17
       "}  // namespace geo\n",                          // 18
       {{"macro", "MAX", 1, 1, Strings{"a", "b"}},
        {"namespace", "geo", 2, 18},
        {"type", "ulong", 3, 3},
        {"struct", "P", 4, 4},
        {"field", "x", 4, 4},
        {"enum", "Color", 5, 5},
        {"enumerator", "Red", 5, 5},
        {"class", "Shape", 7, 13, {}, {}, "A shape."},
        {"method", "reset", 10, 10, Strings{}, "void"},
        {"field", "size_", 12, 12},
        {"method", "Shape.area", 15, 17, Strings{"int scale", "const char * unit"}, "int", "Area in units."}}},
      {"c", "lib/add.c",
       "#include <stdio.h>\n"                            // 1
       "/** Adds two numbers. */\n"                      // 2
       "static int add(int a, int b) {\n"                // 3
       "  return a + b;\n"                               // 4
       "}\n"                                             // 5
       "struct pair { int a; };\n"                       // 6
       "typedef struct pair pair_t;\n"                   // 7
       "int proto(void);\n",                             // 8
       {{"function", "add", 3, 5, Strings{"int a", "int b"}, "int", "Adds two numbers."},
        {"struct", "pair", 6, 6},
        {"field", "a", 6, 6},
        {"type", "pair_t", 7, 7}}},
      {"ruby", "app/user.rb",
       "# A user of the system.\n"                       // 1
       "# Stored in the database.\n"                     // 2
       "class User\n"                                    // 3
       "  # Saves the user.\n"                           // 4
       "  def save(force, retries = 1)\n"                // 5
       "    true\n"                                      // 6
       "  end\n"                                         // 7
       "  def self.find(id); end\n"                      // 8
       "end\n"                                           // 9
       "module Helpers\n"                                // 10
       "end\n",                                          // 11
       {{"class", "User", 3, 9, {}, {}, "A user of the system.\nStored in the database."},
        {"method", "save", 5, 7, Strings{"force", "retries = 1"}, {}, "Saves the user."},
        {"method", "find", 8, 8},
        {"module", "Helpers", 10, 11}}},
      {"php", "src/Thing.php",
       "<?php\n"                                         // 1
       "namespace App;\n"                                // 2
       "/** A thing. */\n"                               // 3
       "class Thing {\n"                                 // 4
       "  const LIMIT = 1;\n"                            // 5
       "  /** Does it. */\n"                             // 6
       "  #[Pure]\n"                                     // 7
       "  public function doIt(int $a, $b): string {\n"  // 8
       "    return '';\n"                                // 9
       "  }\n"                                           // 10
       "}\n"                                             // 11
       "function helper($x) { }\n",                      // 12
       {{"class", "Thing", 4, 11, {}, {}, "A thing."},
        {"constant", "LIMIT", 5, 5},
        {"method", "doIt", 8, 10, Strings{"int $a", "$b"}, "string", "Does it."},
        {"function", "helper", 12, 12, Strings{"$x"}}}},
      {"csharp", "src/Widget.cs",
       "namespace Ui {\n"                                // 1
       "  /// <summary>A widget.</summary>\n"            // 2
       "  [Serializable]\n"                              // 3
       "  public class Widget : IDrawable {\n"           // 4
       "    public int Count { get; set; }\n"            // 5
       "    /// <summary>\n"                             // 6
       "    /// Draws it.\n"                             // 7
       "    /// </summary>\n"                            // 8
       "    public string Draw(int a, List<int> b) {\n"  // 9
       "      return \"\";\n"                            // 10
       "    }\n"                                         // 11
       "  }\n"                                           // 12
       "  public interface IDrawable { void Draw(); }\n"  // 13
       "  enum Kind { A, B }\n"                          // 14
       "}\n",                                            // 15
       {{"namespace", "Ui", 1, 15},
        {"class", "Widget", 4, 12, {}, {}, "A widget."},
        {"field", "Count", 5, 5},
        {"method", "Draw", 9, 11, Strings{"int a", "List<int> b"}, {}, "Draws it."},
        {"interface", "IDrawable", 13, 13},
        {"enum", "Kind", 14, 14},
        {"enumerator", "A", 14, 14}}},
      {"kotlin", "src/Box.kt",
       "package demo.shapes\n"                           // 1
       "/** A box. */\n"                                 // 2
       "class Box(val w: Int) {\n"                       // 3
       "  fun area(h: Int): Int {\n"                     // 4
       "    return w * h\n"                              // 5
       "  }\n"                                           // 6
       "}\n"                                             // 7
       "interface Shape\n"                               // 8
       "object Registry\n"                               // 9
       "fun top(x: String): Unit {}\n"                   // 10
       "typealias Name = String\n",                      // 11
       {{"class", "Box", 3, 7, {}, {}, "A box."},
        {"method", "area", 4, 6},
        {"interface", "Shape", 8, 8},
        {"object", "Registry", 9, 9},
        {"function", "top", 10, 10},
        {"type", "Name", 11, 11}}},
  };
  return cases;
}

// For every language case, writes the source, scans it and compares each listed symbol field by
// field; symbols found beyond the list are not an error. The C++ case shows two normalisations:
// the out-of-class definition of area is named "Shape.area", and the parameter "const char* unit"
// comes back as "const char * unit".
TEST(CtagsScanner, KindsNamesEndsArgumentsAndDocsPerLanguage) {
  REQUIRE_CTAGS();
  for (const LanguageCase& c : language_cases()) {
    // Tags every failure below with the language, since all languages share one test body.
    SCOPED_TRACE(c.language);
    TempDir dir;
    write_file(dir / c.file, c.source);
    const auto r = scan(dir.path(), c.file, c.language);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->language, c.language);
    EXPECT_EQ(r->relative_path, c.file);
    for (const Expect& e : c.expect) {
      const SymbolInfo* s = find_symbol(*r, e.type, e.name);
      // Stops the test at the first missing symbol, because the checks below dereference s; the
      // message lists every symbol that was found.
      ASSERT_NE(s, nullptr) << e.type << " " << e.name << " missing from\n" << describe(*r);
      EXPECT_EQ(s->line_start, e.start) << e.name;
      EXPECT_EQ(s->line_end, e.end) << e.name;
      if (e.args) {
        EXPECT_EQ(s->args.value_or(Strings{"<none>"}), *e.args) << e.name;
      }
      if (e.returns) {
        EXPECT_EQ(s->return_type.value_or("<none>"), *e.returns) << e.name;
      }
      if (e.doc) {
        EXPECT_EQ(s->docstring.value_or("<none>"), *e.doc) << e.name;
      }
    }
  }
}

// Every tag ctags itself makes of a file (default kinds) is a symbol.
TEST(CtagsScanner, RecallAgainstCtagsIsComplete) {
  REQUIRE_CTAGS();
  for (const LanguageCase& c : language_cases()) {
    SCOPED_TRACE(c.language);
    TempDir dir;
    write_file(dir / c.file, c.source);
    const auto r = scan(dir.path(), c.file, c.language);
    ASSERT_TRUE(r.has_value());
    // Runs ctags itself on the same file: one JSON object per output line, "--fields=+n" adds each
    // tag's line number, and "-f -" writes to standard output instead of a tags file.
    const ProcessResult p = run_process({"ctags", "--output-format=json", "--fields=+n", "-f", "-", (dir / c.file).string()});
    ASSERT_EQ(p.exit_code, 0) << p.err;
    // Multisets of (name, line) pairs, because one name can be tagged more than once, at the same
    // line or at different ones.
    std::multiset<std::pair<std::string, int>> made, found;
    std::size_t start = 0;
    // Walks the output one newline-terminated line at a time; each line is parsed alone and only
    // records whose _type is "tag" count, so program and other header records are ignored.
    for (std::size_t nl = p.out.find('\n'); nl != std::string::npos; start = nl + 1, nl = p.out.find('\n', start)) {
      const auto j = nlohmann::json::parse(p.out.substr(start, nl - start));
      if (j.value("_type", "") == "tag") made.emplace(j.at("name").get<std::string>(), j.at("line").get<int>());
    }
    for (const auto& s : r->symbols) found.emplace(s.name.substr(s.name.rfind('.') == std::string::npos || s.type == "module" ? 0 : s.name.rfind('.') + 1), s.line_start);
    // Guards against an empty ctags result letting the loop below pass without checking anything.
    ASSERT_FALSE(made.empty());
    // Recall only: every ctags tag needs at least one matching symbol, while extra symbols from
    // the scanner are allowed.
    for (const auto& tag : made) EXPECT_GT(found.count(tag), 0u) << tag.first << " line " << tag.second;
  }
}

// Checks the parts of a result that come from shared generic code rather than from ctags: the
// summary names structs and functions, "use std::fmt" yields the import "std", and four
// newline-terminated lines give a line_count of 5.
TEST(CtagsScanner, SummaryAndImportsAreTheGenericOnes) {
  REQUIRE_CTAGS();
  TempDir dir;
  write_file(dir / "lib.rs", "use std::fmt;\npub struct A {}\npub struct B {}\nfn f() {}\n");
  const auto r = scan(dir.path(), "lib.rs", "rust");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->summary, "Rust file: lib. Structs: A, B. Functions: f");
  EXPECT_EQ(r->imports, (Strings{"std"}));
  EXPECT_EQ(r->line_count, 5);
}

// Each name would change a command line if passed unquoted or read as an option: a space, both
// quote characters, an embedded newline, a leading dash and an option-like "--options=x.rs". The
// one symbol must still be found and the filename kept byte for byte.
TEST(CtagsScanner, OddFileNamesAreOnlyNames) {
  REQUIRE_CTAGS();
  TempDir dir;
  // A std::string is made from each literal so it can be joined to the directory path and printed
  // by SCOPED_TRACE.
  for (const std::string name : {"with space.rs", "quote\"d'.rs", "new\nline.rs", "-f.rs", "--options=x.rs"}) {
    SCOPED_TRACE(name);
    write_file(dir / name, "fn odd_one() {}\n");
    const auto r = scan(dir.path(), name, "rust");
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->symbols.size(), 1u) << describe(*r);
    EXPECT_EQ(r->symbols[0].name, "odd_one");
    EXPECT_EQ(r->filename, name);
  }
  EXPECT_FALSE(fs::exists(dir / "x.rs"));  // no option took effect as a file
}

// The looks_binary checks come before REQUIRE_CTAGS, so they run even where ctags is not
// installed. A NUL with other control bytes, or text made only of 0xFF bytes, counts as binary;
// valid UTF-8 and a single stray invalid byte in a long line of text do not.
TEST(CtagsScanner, BinaryFilesAreSkipped) {
  // The explicit length of 12 keeps the embedded NUL and the bytes after it, which converting the
  // plain literal would cut off.
  EXPECT_TRUE(looks_binary(std::string("fn a() {}\0\x01\x02", 12)));
  EXPECT_TRUE(looks_binary(std::string(100, '\xff')));
  EXPECT_FALSE(looks_binary("fn caf\xc3\xa9() {}\n"));
  EXPECT_FALSE(looks_binary("fn a() {} // one stray \xff byte in a long enough line of text\n"));
  REQUIRE_CTAGS();
  TempDir dir;
  // The literal is split after "\x7f" because a hex escape would otherwise swallow the following
  // E, and the length of 21 keeps the NUL bytes. The readable function after them must not
  // surface, since the whole file is refused.
  write_file(dir / "blob.rs", std::string("\x7f" "ELF\0\0\0fn hidden() {}\n", 21));
  EXPECT_FALSE(scan(dir.path(), "blob.rs", "rust").has_value());
}

// Calls doc_comment_above directly at position count() - 1 with each style. Rust and C#
// attributes, Java annotations and a template line between comment and declaration are passed
// over, the XML summary tags are removed, and a plain // comment gives nothing. A hash comment
// block is kept while the shebang above it is not, and code or a blank line above gives no doc.
TEST(DocComments, StylesOfTheCtagsLanguages) {
  struct Case {
    DocStyle style;
    std::string text;
    std::optional<std::string> doc;
  };
  const std::vector<Case> cases = {
      {DocStyle::rust, "/// One.\n/// Two.\n#[inline]\nfn f() {}\n", "One.\nTwo."},
      {DocStyle::rust, "// a remark\nfn f() {}\n", std::nullopt},
      {DocStyle::xml_doc, "/// <summary>\n/// Draws.\n/// </summary>\n[Obsolete]\nvoid f() {}\n", "Draws."},
      {DocStyle::block_comments, "/** Runs. */\n@Override\n@Deprecated\nvoid run() {}\n", "Runs."},
      {DocStyle::block_comments, "/** Max. */\ntemplate <class T>\nT max(T a) {}\n", "Max."},
      {DocStyle::hash_comments, "#!/usr/bin/env ruby\n# Saves.\n# Twice.\ndef save\n", "Saves.\nTwice."},
      {DocStyle::hash_comments, "x = 1\n\ndef save\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TextLines lines(c.text);
    EXPECT_EQ(doc_comment_above(lines, lines.count() - 1, c.style), c.doc);
  }
}

// ---- A fake ctags that hangs, crashes or cannot start ----

class FakeCtags : public ::testing::Test {
 protected:
  // Each test configures logging, which the log::begin_capture calls below rely on.
  void SetUp() override { log::configure(); }

  // A script that lists Rust and answers in interactive mode; a request
  // whose file name holds "hang" is never answered, "crash" ends it.
  // `interactive` false: it exits at once when asked to serve.
  fs::path write_fake(const std::string& name, bool interactive = true) {
    // Fakes are written into the bin temporary directory, apart from the source files being
    // scanned.
    const fs::path path = bin.path() / name;
    // Answers --list-maps with a single Rust mapping to *.rs, which is where the engine gets the
    // ".rs" extension checked below.
    std::string script =
        "#!/bin/sh\n"
        "case \"$1\" in --list-maps) echo 'Rust     *.rs'; exit 0;; esac\n";
    // With interactive false the script stops here with status 1, after answering --list-maps but
    // before serving any request.
    if (!interactive) script += "exit 1\n";
    script +=
        "echo '{\"_type\": \"program\", \"name\": \"Fake\"}'\n"
        "while IFS= read -r req; do\n"
        "  size=$(printf '%s' \"$req\" | sed -n 's/.*\"size\":\\([0-9]*\\).*/\\1/p')\n"
        "  head -c \"$size\" > /dev/null\n"
        "  case \"$req\" in *hang*) sleep 60;; *crash*) exit 3;; esac\n"
        "  echo '{\"_type\": \"tag\", \"name\": \"faked\", \"path\": \"x\", \"line\": 1, \"kind\": \"function\"}'\n"
        "  echo '{\"_type\": \"completed\", \"command\": \"generate-tags\"}'\n"
        "done\n";
    write_file(path, script);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Counts this process's open descriptors in /proc/self/fd; the expression adds one for every
  // entry whatever exists() returns. Compared before and after a test, it shows whether the pipes
  // to ended ctags processes were closed.
  static std::size_t open_fds() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) n += e.exists() || true;
    return n;
  }

  // Processes whose parent is this one (zombies included).
  static std::size_t children() {
    std::size_t n = 0;
    const std::string me = std::to_string(::getpid());
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::ifstream stat(e.path() / "stat");
      std::string line;
      // Entries of /proc that are not processes have no stat file, so the read fails and they are
      // skipped.
      if (!std::getline(stat, line)) continue;
      // The command name in parentheses may itself hold spaces or parentheses, so fields are read
      // after the last ')'; skipping two characters passes ") ". For "123 (sh) S 456 ...", state
      // is "S" and ppid "456".
      const std::size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state, ppid;
      rest >> state >> ppid;
      n += ppid == me;
    }
    return n;
  }

  // bin holds fake executables and dir the files to scan; both are fresh for each test.
  TempDir bin, dir;
};

// Drives one scanner through a hanging file, a crashing file and a normal one in that order. Each
// failure must cost only its own file, be logged by file name and be followed by a new process,
// and no process or descriptor may outlive the engine.
TEST_F(FakeCtags, AHangingOrCrashingCtagsCostsOneFileAndIsReplaced) {
  ScopedEnv env("BRIVET_CTAGS", write_fake("ctags-flaky").string());
  write_file(dir / "a.rs", "fn a() {}\n");
  write_file(dir / "hang.rs", "fn h() {}\n");
  write_file(dir / "crash.rs", "fn c() {}\n");
  // Taken before the engine exists so the final comparison covers everything the engine opened.
  const std::size_t fds_before = open_fds();
  {
    auto engine = CtagsEngine::create();
    ASSERT_TRUE(engine);
    CtagsScanner scanner(dir.path(), "rust", engine->extensions_of("rust"), engine);
    // The extension list comes from the fake's --list-maps answer.
    EXPECT_EQ(scanner.extensions(), (Strings{".rs"}));
    log::begin_capture();
    const auto start = std::chrono::steady_clock::now();
    // The fake sleeps 60 seconds on this request, so returning at all shows the time limit cut the
    // wait short.
    const auto hung = scanner.scan_file(dir / "hang.rs");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto crashed = scanner.scan_file(dir / "crash.rs");
    const auto fine = scanner.scan_file(dir / "a.rs");
    const std::string log = log::end_capture();
    EXPECT_FALSE(hung.has_value());
    EXPECT_FALSE(crashed.has_value());
    ASSERT_TRUE(fine.has_value());
    ASSERT_EQ(fine->symbols.size(), 1u);
    // The fake answers "faked" for any file, so this symbol shows a replacement process served the
    // request after two failures.
    EXPECT_EQ(fine->symbols[0].name, "faked");
    // The wait must be close to kCtagsFileTimeLimit: at least 0.9 times it, so the scanner did
    // wait, and under twice it, so the wait ended at the limit.
    EXPECT_GE(seconds, 0.9 * std::chrono::duration<double>(kCtagsFileTimeLimit).count());
    EXPECT_LT(seconds, 2.0 * std::chrono::duration<double>(kCtagsFileTimeLimit).count());
    EXPECT_NE(log.find("hang.rs"), std::string::npos) << log;
    EXPECT_NE(log.find("crash.rs"), std::string::npos) << log;
    EXPECT_EQ(engine->processes_started(), 3u);  // the first, and one after each failure
    EXPECT_EQ(children(), 1u);                   // only the live one; the killed ones reaped
  }
  EXPECT_EQ(children(), 0u);  // the process ends with the engine
  EXPECT_EQ(open_fds(), fds_before);
}

// All twenty requests go to the first process; a restart per file would raise processes_started
// above one.
TEST_F(FakeCtags, OneProcessServesManyFiles) {
  ScopedEnv env("BRIVET_CTAGS", write_fake("ctags-steady").string());
  for (int i = 0; i < 20; ++i) write_file(dir / ("f" + std::to_string(i) + ".rs"), "fn f() {}\n");
  auto engine = CtagsEngine::create();
  ASSERT_TRUE(engine);
  // The extension list is given directly here rather than taken from the engine.
  CtagsScanner scanner(dir.path(), "rust", {".rs"}, engine);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(scanner.scan_file(dir / ("f" + std::to_string(i) + ".rs")).has_value());
  EXPECT_EQ(engine->processes_started(), 1u);
}

// Without a usable ctags the build indexes those files as before, with one
// warning per process.
TEST_F(FakeCtags, MissingOrBrokenCtagsFallsBackToTheGenericScanner) {
  write_file(dir / "lib.rs", "pub fn alpha() {}\n");
  // Two broken settings: a path with no program behind it, and a fake that answers --list-maps but
  // exits as soon as it is asked to serve.
  for (const std::string& ctags : {(bin.path() / "no-such-ctags").string(), write_fake("ctags-mute", false).string()}) {
    SCOPED_TRACE(ctags);
    ScopedEnv env("BRIVET_CTAGS", ctags);
    log::begin_capture();
    // Two complete builds with new indexers under the same setting; across both rounds the log
    // must hold the "Universal Ctags" text only once.
    for (int round = 0; round < 2; ++round) {
      CodebaseIndexer indexer(dir.path());
      IndexRefresher refresher(dir.path());
      // The file is still indexed as rust with its symbol alpha, so losing ctags changes only how
      // its symbols are found.
      refresher.refresh(indexer, true);
      const auto& files = indexer.index_data.at("files");
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(files[0].at("language"), "rust");
      EXPECT_EQ(files[0].at("symbols")[0].at("name"), "alpha");
      EXPECT_EQ(files[0].at("symbols")[0].at("line_end"), 2);  // the generic scanner's one-line symbol
    }
    const std::string log = log::end_capture();
    std::size_t warnings = 0;
    // Counts every occurrence of the text, moving one character past each match.
    for (std::size_t at = log.find("Universal Ctags"); at != std::string::npos; at = log.find("Universal Ctags", at + 1)) {
      ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << log;
  }
}

// ---- The multi-language build ----

std::map<std::string, const nlohmann::ordered_json*> symbols_by_name(const nlohmann::ordered_json& file) {
  std::map<std::string, const nlohmann::ordered_json*> out;
  for (const auto& s : file.at("symbols")) out[s.at("name").get<std::string>()] = &s;
  return out;
}

// Indexes six files in six languages in one build, then changes one file and refreshes with the
// same refresher.
TEST(CtagsBuild, MixedProjectAndIncrementalRefresh) {
  REQUIRE_CTAGS();
  log::configure();
  TempDir dir;
  write_file(dir / "src/lib.rs", "pub struct Engine {}\nimpl Engine {\n    pub fn start(&self) {}\n}\n");
  write_file(dir / "src/App.java", "class App {\n  void run() {}\n}\n");
  write_file(dir / "src/util.hpp", "namespace util {\nclass Timer {\n public:\n  void tick() {}\n};\n}\n");
  write_file(dir / "main.py", "def main():\n    pass\n");
  write_file(dir / "Shape.swift", "class Shape {\n}\n");
  write_file(dir / "script.lua", "function greet(name)\n  print(name)\nend\n");
  // Written long enough ago that their stamps are trusted.
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    // Thirty seconds in the past.
    if (e.is_regular_file()) fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::seconds(30));
  }

  CodebaseIndexer indexer(dir.path());
  IndexRefresher refresher(dir.path());
  refresher.refresh(indexer, true);
  std::map<std::string, nlohmann::ordered_json> files;
  // Keys each file's JSON by relative path; a copy is stored, not a pointer into index_data.
  for (const auto& f : indexer.index_data.at("files")) files[f.at("relative_path").get<std::string>()] = f;
  // One entry per written file; the dump shows what was indexed when the count differs.
  ASSERT_EQ(files.size(), 6u) << indexer.index_data.at("files").dump();
  EXPECT_EQ(files["src/lib.rs"].at("language"), "rust");
  EXPECT_EQ(files["src/App.java"].at("language"), "java");
  EXPECT_EQ(files["src/util.hpp"].at("language"), "cpp");
  EXPECT_EQ(files["main.py"].at("language"), "python");
  EXPECT_EQ(files["Shape.swift"].at("language"), "swift");  // no ctags parser: the generic scanner
  EXPECT_EQ(files["script.lua"].at("language"), "lua");
  auto rust = symbols_by_name(files["src/lib.rs"]);
  ASSERT_TRUE(rust.count("start"));
  EXPECT_EQ(rust["start"]->at("type"), "method");
  EXPECT_EQ(rust["start"]->at("line_end"), 3);
  EXPECT_TRUE(symbols_by_name(files["script.lua"]).count("greet"));
  // The class inside the header's namespace appears in the project-wide symbol_map.
  EXPECT_TRUE(indexer.index_data.at("symbol_map").contains("Timer"));

  // One changed file: rescanned alone, through the processes already running.
  write_file(dir / "src/App.java", "class App {\n  void run() {}\n  void stop() {}\n}\n");
  CodebaseIndexer again(dir.path());
  // The same refresher is reused with a new indexer, so the earlier build decides what changed;
  // only App.java, whose content changed, is scanned.
  const auto outcome = refresher.refresh(again, false);
  EXPECT_TRUE(outcome.rebuilt);
  EXPECT_EQ(outcome.files_scanned, 1u);
  // found is set only from the App.java entry, and becomes true only if its symbols now include
  // stop.
  bool found = false;
  for (const auto& f : again.index_data.at("files")) {
    if (f.at("relative_path") == "src/App.java") found = symbols_by_name(f).count("stop") > 0;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace brivet::scanners
