// Language scanners: the common base (file finding, exclusions, size limit,
// reading, text complexity, scan loop and its log lines), the generic
// regular-expression scanner and the Python scanner.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "brivet_core/index/scanners/base_scanner.h"
#include "brivet_core/index/scanners/generic_scanner.h"
#include "brivet_core/index/scanners/python_scanner.h"
#include "tests/test_support.h"
#include "util/log.h"

namespace brivet::scanners {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using Strings = std::vector<std::string>;

Strings relative_paths(const std::vector<SourceFile>& files) {
  Strings out;
  for (const auto& f : files) out.push_back(f.relative);
  return out;
}

Strings names_of(const ScanResult& r) {
  Strings out;
  for (const auto& s : r.symbols) out.push_back(s.type + ":" + s.name);
  return out;
}

const SymbolInfo& symbol(const ScanResult& r, const std::string& name) {
  for (const auto& s : r.symbols) {
    if (s.name == name) return s;
  }
  throw std::runtime_error("no symbol " + name);
}

// A scanner over .txt files that fails on files named bad.txt and drops empty ones.
class ProbeScanner : public BaseScanner {
 public:
  explicit ProbeScanner(fs::path root) : BaseScanner(std::move(root), "probe", {".txt", ".md"}) {}
  std::optional<ScanResult> scan_file(const fs::path& path) override {
    if (path.filename() == "bad.txt") throw std::runtime_error("boom");
    auto text = read_file(path);
    if (!text || text->empty()) return std::nullopt;
    ScanResult r;
    r.filename = path.filename().string();
    r.relative_path = relative_path(path);
    r.summary = *text;
    return r;
  }
};

TEST(ScannerBase, TextComplexityCountsPlainSubstringsUpToTen) {
  TempDir dir;
  ProbeScanner scanner(dir.path());
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 1},
      {"for x if y else z", 4},
      {"format", 2},     // "for" inside a word counts
      {"elsewhere", 2},  // so does "else"
      {"switch case case", 4},
      {"ifif", 3},  // non-overlapping occurrences
      {"if if if if if if if if if if if", 10},
      {"FOR IF", 1},  // case-sensitive
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(scanner.calculate_complexity(text), expected) << text;
}

TEST(ScannerBase, FindsFilesByExtensionOrderWithExclusionsAndSizeLimit) {
  TempDir dir;
  write_file(dir / "b.txt", "b");
  write_file(dir / "a.md", "a");
  write_file(dir / "sub/c.txt", "c");
  write_file(dir / "upper.TXT", "u");
  write_file(dir / ".hidden/h.txt", "h");
  for (const char* excluded : {"vendor", "target", "node_modules", "build", "data", "__pycache__", ".git", "env"}) {
    write_file(dir / (std::string(excluded) + "/x.txt"), "x");
  }
  write_file(dir / "environment/e.txt", "e");  // only whole components are excluded
  write_file(dir / "exact.txt", std::string(1048576, 'a'));
  write_file(dir / "over.txt", std::string(1048577, 'a'));

  ProbeScanner scanner(dir.path());
  EXPECT_EQ(scanner.language(), "probe");
  EXPECT_EQ(scanner.exclude_patterns(), default_exclude_patterns());
  EXPECT_EQ(relative_paths(scanner.find_files()),
            (Strings{"b.txt", "exact.txt", ".hidden/h.txt", "environment/e.txt", "sub/c.txt", "a.md"}));
}

TEST(ScannerBase, ScanLoopLogsAndSkipsFailingFiles) {
  TempDir dir;
  write_file(dir / "a.txt", "alpha");
  write_file(dir / "bad.txt", "x");
  write_file(dir / "empty.txt", "");
  write_file(dir / "z.txt", "zeta");
  ProbeScanner scanner(dir.path());
  log::configure();  // info lines are written once the log is configured
  log::begin_capture();
  const auto results = scanner.scan_all();
  const std::string logged = log::end_capture();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].relative_path, "a.txt");
  EXPECT_EQ(results[1].relative_path, "z.txt");
  EXPECT_NE(logged.find("Scanning 4 probe files..."), std::string::npos) << logged;
  EXPECT_NE(logged.find("Failed to scan " + (dir / "bad.txt").string() + ": boom"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Successfully scanned 2 probe files"), std::string::npos) << logged;
}

TEST(ScannerBase, ReadingDropsBadBytesAndNormalisesLineEnds) {
  TempDir dir;
  write_file(dir / "a.txt", "one\r\ntwo\rthree\xff\n");
  ProbeScanner scanner(dir.path());
  EXPECT_EQ(scanner.read_file(dir / "a.txt"), std::optional<std::string>("one\ntwo\nthree\n"));
  log::begin_capture();
  EXPECT_FALSE(scanner.read_file(dir / "missing.txt").has_value());
  const std::string logged = log::end_capture();
  EXPECT_NE(logged.find("Could not read " + (dir / "missing.txt").string() + ": [Errno 2]"), std::string::npos)
      << logged;
}

// ---- Generic scanner ----

std::optional<ScanResult> generic_scan(const std::string& language, const std::string& rel,
                                       const std::string& source) {
  TempDir dir;
  write_file(dir / rel, source);
  auto scanner = create_scanner(language, dir.path(), Strings{file_suffix(fs::path(rel).filename().string())});
  return scanner->scan_file(dir / rel);
}

TEST(ScannerGeneric, SymbolsPerExtension) {
  struct Case {
    std::string language, file, source;
    Strings symbols;
  };
  const std::vector<Case> cases = {
      {"ruby", "user.rb", "class User\n  def save\n  end\nend\n", {"class:User", "method:save"}},
      // Documentation gives its headings, never words of its prose.
      {"documentation", "README.md", "Run def main to start.\n", {}},
      {"documentation", "guide.md", "# Install\n\nclass x\n```\n# not a heading\n```\nUsage\n=====\n",
       {"heading:Install", "heading:Usage"}},
      {"rust", "a.rs", "impl Display for Point {}\nimpl<T> Stack<T> {}\n", {"impl:Display"}},
      {"rust", "b.rs", "pub fn go(x: i32) {}\nstruct S;\ntrait T {}\n", {"function:go", "struct:S", "trait:T"}},
      // .cc uses the fallback expressions: no C function pattern
      {"cpp", "x.cc", "int main(void) {}\nclass K {};\n", {"class:K"}},
      {"cpp", "x.cpp", "int main(void) { return f(1); }\nclass K {};\n",
       {"function:main", "function:f", "class:K"}},
      {"java", "A.java", "public class A {\n  public void run() {}\n}\n",
       {"class:A", "method:run"}},
      {"php", "p.php", "function hello() {}\n", {"function:hello"}},
      {"kotlin", "k.kts", "fun main() {}\n", {"fun:main"}},
      {"swift", "s.swift", "func go() {}\nstruct P {}\n", {"struct:P", "func:go"}},
      {"config", "c.yaml", "fn make\nfunc run\nfunction x\n", {"function:make", "function:run", "function:x"}},
      {"text", "u.txt", "déf\nclass Über\n", {}},
      {"config", "u.toml", "déf\nclass Über\n", {"class:Über"}},  // \w takes non-ASCII letters
  };
  for (const auto& c : cases) {
    const auto r = generic_scan(c.language, c.file, c.source);
    ASSERT_TRUE(r.has_value()) << c.file;
    EXPECT_EQ(names_of(*r), c.symbols) << c.file;
  }
}

TEST(ScannerGeneric, RecordFieldsLinesAndSummary) {
  const auto r = generic_scan("ruby", "user.rb", "# x\nclass User\n  def save\n  end\nend");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->filename, "user.rb");
  EXPECT_EQ(r->relative_path, "user.rb");
  EXPECT_EQ(r->language, "ruby");
  EXPECT_EQ(r->line_count, 5);
  EXPECT_EQ(symbol(*r, "User").line_start, 2);
  EXPECT_EQ(symbol(*r, "User").line_end, 3);
  EXPECT_EQ(symbol(*r, "save").line_start, 3);
  EXPECT_EQ(symbol(*r, "save").complexity_score, 1);
  EXPECT_FALSE(symbol(*r, "save").args.has_value());
  EXPECT_EQ(r->summary, "Ruby file: user. Classes: User. Methods: save");
  EXPECT_TRUE(r->exports.empty());
  EXPECT_TRUE(r->dependencies.empty());

  const auto lib = generic_scan("RUST", "src/lib.rs",
                                "struct A;\nstruct B;\nfn a(){}\nfn b(){}\nfn c(){}\nfn d(){}\nfn e(){}\n");
  ASSERT_TRUE(lib.has_value());
  EXPECT_EQ(lib->relative_path, "src/lib.rs");
  EXPECT_EQ(lib->line_count, 8);  // split at "\n": the final break opens an empty line
  EXPECT_EQ(lib->summary, "Rust file: lib. 5 functions. Structs: A, B");

  const auto cls = generic_scan("config", "k.toml", "class A class B class C class D");
  ASSERT_TRUE(cls.has_value());
  EXPECT_EQ(cls->summary, "Config file: k. 4 classes");
  const auto none = generic_scan("csharp", "Empty.cs", "// nothing\n");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->summary, "Csharp file: Empty");
}

TEST(ScannerGeneric, ImportsInExpressionOrderWithoutRepeats) {
  const auto r = generic_scan("documentation", "notes.md",
                              "import the thing\n#include <stdio.h>\nfrom os import path\nimport 'lib/x'\n"
                              "require \"fs\"\nuse serde;\nimport the\nrefuse it\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->imports, (Strings{"lib/x", "the", "path", "os", "stdio.h", "serde", "it", "fs"}));
}

TEST(ScannerGeneric, EmptyOrUnreadableFilesGiveNothing) {
  TempDir dir;
  write_file(dir / "e.rb", "");
  GenericScanner scanner(dir.path(), "ruby", {".rb"});
  EXPECT_FALSE(scanner.scan_file(dir / "e.rb").has_value());
  log::begin_capture();
  EXPECT_FALSE(scanner.scan_file(dir / "gone.rb").has_value());
  log::end_capture();
  GenericScanner defaults(dir.path());
  EXPECT_EQ(defaults.language(), "unknown");
  EXPECT_TRUE(defaults.find_files().empty());
}

TEST(ScannerGeneric, CreateScannerTakesTableExtensions) {
  TempDir dir;
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"cpp", {".cpp", ".hpp", ".h", ".cc"}}, {"C", {".c", ".h"}}, {"Kotlin", {".kt", ".kts"}},
      {"csharp", {".cs"}},                     {"go", {}},           {"python", {}},
  };
  for (const auto& [language, extensions] : cases) {
    const auto scanner = create_scanner(language, dir.path());
    EXPECT_EQ(scanner->language(), language);
    EXPECT_EQ(scanner->extensions(), extensions) << language;
  }
  EXPECT_EQ(create_scanner("cpp", dir.path(), Strings{".ino"})->extensions(), Strings{".ino"});

  write_file(dir / "a.cc", "class A {};");
  write_file(dir / "b.h", "struct B {};");
  write_file(dir / "vendor/c.cpp", "class C {};");
  write_file(dir / "d.cpp", "class D {};");
  log::begin_capture();
  const auto results = create_scanner("cpp", dir.path())->scan_all();
  log::end_capture();
  Strings paths;
  for (const auto& r : results) paths.push_back(r.relative_path);
  EXPECT_EQ(paths, (Strings{"d.cpp", "b.h", "a.cc"}));
}

// ---- Python scanner ----

std::optional<ScanResult> python_scan(const std::string& source, const std::string& name = "mod.py") {
  TempDir dir;
  write_file(dir / name, source);
  PythonScanner scanner(dir.path());
  return scanner.scan_file(dir / name);
}

TEST(ScannerPython, ComplexityIsUncappedAndCountsExceptClauses) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"def f(a, b):\n"
       "    if a:\n        pass\n    elif b:\n        pass\n"
       "    try:\n        pass\n    except ValueError:\n        pass\n    except KeyError:\n        pass\n"
       "    return a or b\n",
       6},
      {"def f(x):\n" + [] {
         std::string body;
         for (int i = 0; i < 15; ++i) body += "    if x:\n        pass\n";
         return body;
       }(),
       16},
      {"def f(x):\n    for i in x:\n        while i:\n            pass\n    return x and x and x\n", 5},
      {"def f(x):\n    def g():\n        if x:\n            pass\n    try:\n        pass\n    finally:\n        pass\n", 2},
  };
  for (const auto& [source, expected] : cases) {
    const auto r = python_scan(source);
    ASSERT_TRUE(r.has_value()) << source;
    EXPECT_EQ(symbol(*r, "f").complexity_score, expected) << source;
  }
}

TEST(ScannerPython, SymbolsRecordsAndSummary) {
  const auto r = python_scan(
      "import os.path\nfrom . import z\nfrom .pkg.sub import y\nimport os.path, json\n\n"
      "class A:\n    \"\"\"Doc.\"\"\"\n    def m(self, x, *a, k=1):\n        pass\n    async def n(self):\n        pass\n"
      "\n@property\n@abc.abstractmethod\n@deco(1)\ndef one(a, b=2):\n    '''One.'''\n    return 1\n\n"
      "def two():\n    from json import loads\n\ndef three(): pass\nasync def coroutine(): pass\ndef four(): pass\n",
      "my.mod.py");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->language, "python");
  EXPECT_EQ(names_of(*r),
            (Strings{"class:A", "function:one", "function:two", "function:three", "function:coroutine",
                     "function:four", "function:m", "function:n"}));
  EXPECT_EQ(r->summary, "Python module: my.mod. Classes: A. Functions: one, two, three");
  EXPECT_EQ(r->imports, (Strings{"os.path", "pkg.sub", "json"}));
  EXPECT_TRUE(r->exports.empty());
  EXPECT_TRUE(r->dependencies.empty());

  const auto& one = symbol(*r, "one");
  EXPECT_EQ(one.line_start, 16);
  EXPECT_EQ(one.line_end, 18);
  EXPECT_EQ(one.docstring, std::optional<std::string>("One."));
  EXPECT_EQ(one.args, std::optional<Strings>(Strings{"a", "b"}));
  EXPECT_EQ(one.decorators, std::optional<Strings>(Strings{"property", "abstractmethod"}));
  EXPECT_FALSE(one.return_type.has_value());
  EXPECT_EQ(symbol(*r, "m").args, std::optional<Strings>(Strings{"self", "x"}));

  const auto& a = symbol(*r, "A");
  EXPECT_EQ(a.complexity_score, 1);  // plain defs directly in the body
  EXPECT_EQ(a.docstring, std::optional<std::string>("Doc."));
  EXPECT_FALSE(a.args.has_value());
  EXPECT_FALSE(a.decorators.has_value());
}

TEST(ScannerPython, LineCountsFollowLineBreaks) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 0}, {"x = 1", 1}, {"x = 1\n", 1}, {"x = 1\n\n", 2}, {"a = 1\r\nb = 2\rc = 3", 3}, {"a = 1\n\f\nb = 2\n", 4},
      // In comments: U+2028 and U+0085 break lines, their look-alikes do not.
      {"# a\u2028b", 2}, {"# \u0085x\n", 2}, {"# \x1c\n", 2}, {"# \u00a0 \u2019 \u20ac\n", 1},
  };
  for (const auto& [source, expected] : cases) {
    const auto r = python_scan(source);
    ASSERT_TRUE(r.has_value()) << source;
    EXPECT_EQ(r->line_count, expected) << source;
  }
  const auto empty = python_scan("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->symbols.empty());
  EXPECT_EQ(empty->summary, "Python module: mod");
}

TEST(ScannerPython, FailuresAreLoggedAndDropped) {
  TempDir dir;
  write_file(dir / "bad.py", "x = 'caf\xe9'\n");
  write_file(dir / "broken.py", "def f(:\n");
  write_file(dir / "ok.py", "def f(): pass\n");
  write_file(dir / "target/t.py", "def g(): pass\n");
  PythonScanner scanner(dir.path());
  log::configure();  // info lines are written once the log is configured
  log::begin_capture();
  const auto results = scanner.scan_all();
  const std::string logged = log::end_capture();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].relative_path, "ok.py");
  EXPECT_NE(logged.find("Failed to scan " + (dir / "bad.py").string() +
                        ": 'utf-8' codec can't decode byte 0xe9 in position 8: invalid continuation byte"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("Syntax error in " + (dir / "broken.py").string() + ": "), std::string::npos) << logged;
  EXPECT_NE(logged.find("Scanning 3 python files..."), std::string::npos) << logged;
  EXPECT_NE(logged.find("Successfully scanned 1 python files"), std::string::npos) << logged;
}

}  // namespace
}  // namespace brivet::scanners
