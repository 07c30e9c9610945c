// Uses of a name: calls and other uses, comments, strings and definitions
// left out, across the lexer families; narrowing by class; following records.
#include <gtest/gtest.h>

#include "brivet_core/search/references.h"
#include "tests/test_support.h"

namespace brivet::search {
namespace {
using testing::TempDir;
using testing::write_file;

// Writes the text under root so find can read the file, then builds the record the index is given.
// The filename is what follows the last '/'. For a path with none, such as "README.md", rfind
// gives npos, and npos + 1 wraps to 0, so the whole path is kept.
std::shared_ptr<const FileRecord> record(const TempDir& root, const std::string& path, const std::string& language,
                                         const std::string& text, std::vector<scanners::SymbolInfo> symbols = {}) {
  write_file(root / path, text);
  FileRecord r;
  r.relative_path = path;
  r.filename = path.substr(path.rfind('/') + 1);
  r.language = language;
  r.symbols = std::move(symbols);
  return std::make_shared<const FileRecord>(std::move(r));
}

// Line numbers are 1-based and inclusive, matching the lines of the text given to record; they
// mark the definition lines that find leaves out.
scanners::SymbolInfo symbol(const std::string& name, const std::string& type, int start, int end) {
  scanners::SymbolInfo s;
  s.name = name;
  s.type = type;
  s.line_start = start;
  s.line_end = end;
  return s;
}

// Flattens each reference to "path:line:kind", so one comparison checks files, lines, kinds and
// their order together.
std::vector<std::string> lines(const ReferenceResult& r) {
  std::vector<std::string> out;
  for (const auto& ref : r.references) out.push_back(ref.path + ":" + std::to_string(ref.line) + ":" + ref.kind);
  return out;
}

TEST(References, CallsAndUsesAcrossLanguages) {
  TempDir root;
  // helpers.py mentions url_for only in its definition, a docstring and a comment. views.py also
  // has it in a string, router.ts and main.go in comments and a raw string, and README.md in
  // prose. None of these mentions is among the expected references below.
  const FileRecords records = {
      record(root, "app/helpers.py", "python",
             "def url_for(endpoint):\n"
             "    \"\"\"url_for(endpoint) builds a URL.\"\"\"\n"
             "    return endpoint\n"
             "\n"
             "class Config:\n"
             "    def from_envvar(self, name):\n"
             "        return self.from_envvar(name)  # recursion: url_for( in a comment\n",
             {symbol("url_for", "function", 1, 3), symbol("Config", "class", 5, 7), symbol("from_envvar", "function", 6, 7)}),
      record(root, "app/views.py", "python",
             "from app.helpers import url_for\n"
             "link = url_for('index')\n"
             "message = 'url_for is used here'\n"
             "Settings.from_envvar('X')\n"
             "Config.from_envvar('Y')\n"),
      record(root, "web/router.ts", "typescript",
             "// url_for is mentioned\nexport const go = () => url_for(\"x\");\nconst f = url_for;\n"),
      record(root, "srv/main.go", "go", "package main\n/* url_for() */\nfunc main() { url_for(`raw url_for`) }\n"),
      record(root, "README.md", "markdown", "Call url_for(endpoint).\n"),
  };
  ReferenceIndex index;
  // sync returns how many records it took in; all five are new here.
  EXPECT_EQ(index.sync(records, root.path()), records.size());

  // The query fields are the name, whether to keep calls only, and the limit, as the calls below
  // show. Results come sorted by path, then line. A use is a mention with no call, such as the
  // import in views.py or "const f = url_for;".
  ReferenceResult all = index.find({"url_for", false, 50}, root.path());
  EXPECT_EQ(lines(all), (std::vector<std::string>{"app/views.py:1:use", "app/views.py:2:call", "srv/main.go:3:call",
                                                  "web/router.ts:2:call", "web/router.ts:3:use"}));
  EXPECT_EQ(all.total, 5u);
  EXPECT_EQ(all.references[1].text, "link = url_for('index')");

  // Three calls exist (views.py:2, main.go:3, router.ts:2). The limit of 2 keeps the first two in
  // order, while total still counts all three.
  ReferenceResult calls = index.find({"url_for", true, 2}, root.path());
  EXPECT_EQ(lines(calls), (std::vector<std::string>{"app/views.py:2:call", "srv/main.go:3:call"}));
  EXPECT_EQ(calls.total, 3u);  // one more than the limit shows

  // A qualified name narrows to that class's uses (its own self.x and uses
  // through variables included, another class's left out).
  EXPECT_EQ(lines(index.find({"Config.from_envvar", false, 50}, root.path())),
            (std::vector<std::string>{"app/helpers.py:7:call", "app/views.py:5:call"}));
  // An unknown name gives an empty list rather than an error.
  EXPECT_TRUE(index.find({"nothing_here", false, 50}, root.path()).references.empty());
  // files_holding counts files, not references: the five references above lie in three files.
  EXPECT_EQ(index.files_holding("url_for"), 3u);
}

// A project in languages the ctags engine indexes, its records as that
// engine writes them: raw strings, text blocks, heredocs and comments hide
// the name; the definitions' lines are left out.
TEST(References, CtagsLanguagesInOneProject) {
  TempDir root;
  // Each mention that must not count hides in a form of its language: a Rust comment and r#"..."#
  // raw string, a Java doc comment and text block, a C++ comment and R"(...)" raw string, and a
  // Ruby comment and heredoc.
  const FileRecords records = {
      record(root, "src/parser.rs", "rust",
             "pub struct Parser;\n"
             "impl Parser {\n"
             "    pub fn parse<'a>(&self, s: &'a str) -> u32 { 0 }\n"
             "}\n"
             "fn main() {\n"
             "    // p.parse(\"x\") in a comment\n"
             "    let p = Parser;\n"
             "    let n = p.parse(r#\"parse(\"raw\")\"#);\n"
             "    let f = Parser::parse;\n"
             "}\n",
             {symbol("Parser", "struct", 1, 1), symbol("Parser.parse", "method", 3, 3), symbol("main", "function", 5, 10)}),
      record(root, "Main.java", "java",
             "class Main {\n"
             "  /** Calls {@link Parser#parse}. */\n"
             "  int parse(String s) { return 0; }\n"
             "  void run() { String t = \"\"\"\n"
             "      parse(inside)\n"
             "      \"\"\"; parse(t); }\n"
             "}\n",
             {symbol("Main", "class", 1, 7), symbol("Main.parse", "method", 3, 3), symbol("Main.run", "method", 4, 6)}),
      record(root, "lib/util.cpp", "cpp",
             "#include \"parser.h\"\n"
             "// parse() was here\n"
             "int run() { auto s = R\"(parse())\"; return parse(s) + Parser::parse(s); }\n",
             {symbol("run", "function", 3, 3)}),
      record(root, "lib/parser.h", "cpp", "int parse(const char*);\n", {symbol("parse", "function", 1, 1)}),
      record(root, "app/task.rb", "ruby",
             "# parse(x) documented\n"
             "class Task\n"
             "  def parse(text)\n"
             "    text\n"
             "  end\n"
             "  def run\n"
             "    parse(@input)\n"
             "    other.parse\n"
             "    <<~DOC\n"
             "      parse(doc)\n"
             "    DOC\n"
             "  end\n"
             "end\n",
             {symbol("Task", "class", 2, 13), symbol("Task.parse", "method", 3, 5), symbol("Task.run", "method", 6, 12)}),
  };
  ReferenceIndex index;
  index.sync(records, root.path());
  EXPECT_EQ(lines(index.find({"parse", false, 50}, root.path())),
            (std::vector<std::string>{"Main.java:6:call", "app/task.rb:7:call", "app/task.rb:8:use",
                                      "lib/util.cpp:3:call", "src/parser.rs:8:call", "src/parser.rs:9:use"}));
  EXPECT_EQ(lines(index.find({"parse", true, 50}, root.path())),
            (std::vector<std::string>{"Main.java:6:call", "app/task.rb:7:call", "lib/util.cpp:3:call",
                                      "src/parser.rs:8:call"}));
  // Five, one per record: lib/parser.h is counted though its only mention is its declaration line,
  // from which find reports nothing.
  EXPECT_EQ(index.files_holding("parse"), 5u);
  EXPECT_EQ(index.files_holding("inside"), 0u);  // only in a text block
}

TEST(References, FollowsChangedRecords) {
  TempDir root;
  FileRecords records = {record(root, "a.py", "python", "run_job()\n")};
  ReferenceIndex index;
  index.sync(records, root.path());
  EXPECT_EQ(index.find({"run_job", false, 10}, root.path()).total, 1u);
  // A new record list: a.py keeps its path but no longer calls run_job, and b.py is new with two
  // calls.
  records = {record(root, "a.py", "python", "x = 1\n"), record(root, "b.py", "python", "run_job()\nrun_job()\n")};
  // Both records are new objects, so both are taken in again, and the old a.py reference is gone
  // from the answer.
  EXPECT_EQ(index.sync(records, root.path()), 2u);
  EXPECT_EQ(lines(index.find({"run_job", false, 10}, root.path())),
            (std::vector<std::string>{"b.py:1:call", "b.py:2:call"}));
}

// A name held by very many files: the shown references are read, the files
// beyond the first few hundred are counted as one use each.
TEST(References, ManyHoldersAreCountedNotAllRead) {
  TempDir root;
  FileRecords records;
  for (int i = 0; i < 250; ++i) {
    // Files m1000.py to m1249.py, each holding one call.
    records.push_back(record(root, "m" + std::to_string(1000 + i) + ".py", "python", "log_event()\n"));
  }
  ReferenceIndex index;
  index.sync(records, root.path());
  const ReferenceResult r = index.find({"log_event", false, 5}, root.path());
  EXPECT_EQ(r.references.size(), 5u);
  EXPECT_EQ(r.total, 250u);
  // With limit 5 the total is flagged as a lower bound even though it equals the 250 files here.
  // With limit 1000 on the same files it is not, so the flag depends on the limit as well as on
  // how many files hold the name.
  EXPECT_TRUE(r.total_is_lower_bound);
  EXPECT_FALSE(index.find({"log_event", false, 1000}, root.path()).total_is_lower_bound);
}

}  // namespace
}  // namespace brivet::search
