// Code index: the Python syntax layer, the per-file records (symbols,
// docstrings, args, decorators, complexity, imports, summaries), the build
// with its staleness rule and index file, and the smart-context lookups.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <fstream>

#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/index/index_document_io.h"
#include "brivet_core/index/python_file_indexer.h"
#include "brivet_core/index/python_string_literal.h"
#include "brivet_core/index/python_syntax.h"
#include "brivet_core/index/source_files.h"
#include "tests/test_support.h"
#include "util/log.h"
#include "util/time_format.h"

namespace brivet {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using Strings = std::vector<std::string>;

// Indexes `source` under one name used as both filename and relative path, with a fixed timestamp.
// A syntax error records a failed expectation and yields an empty FileIndex, so the calling test
// goes on with no symbols.
FileIndex index_of(const std::string& source, const std::string& filename = "mod.py") {
  auto record = index_python_source(source, filename, filename, "2026-01-01T00:00:00");
  EXPECT_TRUE(record.has_value()) << source;
  return record.value_or(FileIndex{});
}

// Keeps the index's own symbol order, because several tests compare that order exactly.
Strings names_of(const FileIndex& f) {
  Strings out;
  for (const auto& s : f.symbols) out.push_back(s.name);
  return out;
}

// Returns the first symbol with this name. A missing name throws, and gtest reports that as a
// failure of the running test.
const SymbolInfo& symbol(const FileIndex& f, const std::string& name) {
  for (const auto& s : f.symbols) {
    if (s.name == name) return s;
  }
  throw std::runtime_error("no symbol " + name);
}

// Sets a file's modification time to `epoch` seconds.
void set_mtime(const fs::path& path, double epoch) {
  // utimensat takes two entries, access time then modification time. Both get the whole seconds of
  // `epoch`, so 1700000000.9 would become 1700000000 with zero nanoseconds.
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(epoch);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  // An ASSERT in a void helper only returns from the helper, so the calling test keeps running
  // after a failure here.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// ---------------------------------------------------------------- symbols

TEST(PythonSymbols, BreadthFirstOrderFollowsPythonsTreeLevels) {
  // An elif, an except handler and a match case each open a level; else and
  // finally do not.
  const FileIndex f = index_of(R"(if a:
    def f1(): pass
elif b:
    def f2(): pass
else:
    def f3(): pass
try:
    def t1(): pass
except E:
    def t2(): pass
else:
    def t3(): pass
finally:
    def t4(): pass
match x:
    case 1:
        def m1(): pass
for i in y:
    def l1(): pass
else:
    def l2(): pass
def top():
    def inner(): pass
)");
  // Symbols are ordered by depth below the module. top is a direct child, so it comes first. f1,
  // t1, t3, t4, l1, l2 and inner sit one statement or def deeper. f2 and f3 are deeper still
  // because the elif is an if inside the outer else, and t2 and m1 sit under their handler and
  // case. Within one depth, source order holds.
  EXPECT_EQ(names_of(f), (Strings{"top", "f1", "t1", "t3", "t4", "l1", "l2", "inner", "f2", "f3", "t2", "m1"}));
}

TEST(PythonSymbols, WorkerExampleAndSummary) {
  const FileIndex f = index_of(
      "class Pool:\n    def submit(self, job):\n        pass\n\ndef start():\n    pass\n\ndef stop():\n    pass\n",
      "worker.py");
  // Pool and the module functions come before the method submit, which is one level down. The
  // summary's function list takes that same order and includes methods.
  EXPECT_EQ(names_of(f), (Strings{"Pool", "start", "stop", "submit"}));
  EXPECT_EQ(f.summary, "Python module: worker. Classes: Pool. Functions: start, stop, submit");
  EXPECT_EQ(symbol(f, "submit").args, (Strings{"self", "job"}));
  // A class scores one per synchronous method directly in its body. Pool has only submit, so it
  // scores 1, and a class carries no argument list.
  EXPECT_EQ(symbol(f, "Pool").complexity_score, 1);
  EXPECT_FALSE(symbol(f, "Pool").args.has_value());
}

TEST(PythonSymbols, KindsRecordedAndSkipped) {
  const FileIndex f = index_of(R"(class C:
    def a(self): pass
    @staticmethod
    def b(): pass
    def c(self):
        def nested(): pass
    async def d(self): pass
async def e():
    def in_async(): pass
)");
  // Coroutines are recorded as functions.
  EXPECT_EQ(names_of(f), (Strings{"C", "e", "a", "b", "c", "d", "in_async", "nested"}));
  // By level, C and e come first, then the four methods and in_async, then nested, which sits
  // inside c. nested does not raise C's score, so the 3 is a, b and c.
  EXPECT_EQ(symbol(f, "C").complexity_score, 3);  // the async method does not count
  for (const auto& s : f.symbols) EXPECT_EQ(s.type, s.name == "C" ? "class" : "function");
}

TEST(PythonSymbols, LineRanges) {
  const FileIndex f = index_of(R"(import x

@decorator
@other(
    1)
def f(a,
      b):
    x = (1,
         2)
    # trailing comment
        # indented comment

class K:
    """Doc."""
    def m(self): return """a
b"""
# end
)");
  EXPECT_EQ(symbol(f, "f").line_start, 6);  // the def keyword, not the decorators
  EXPECT_EQ(symbol(f, "f").line_end, 9);    // comments after the last statement do not count
  EXPECT_EQ(symbol(f, "K").line_start, 13);
  EXPECT_EQ(symbol(f, "K").line_end, 16);
  EXPECT_EQ(symbol(f, "m").line_start, 15);
  EXPECT_EQ(symbol(f, "m").line_end, 16);
}

TEST(PythonSymbols, Docstrings) {
  // Cleaning, traced on the "   lead" case: the first line loses its leading spaces. The common
  // indent is the smallest over later lines holding text: 2 from "  x" and 4 from "    y", so 2.
  // That much is removed from each later line, and the 8-space last line keeps 6 because only
  // lines that end up empty are dropped from the ends.
  const struct {
    std::string literal;
    std::optional<std::string> expected;
  } cases[] = {
      {R"("""Summary line.

    More text
      indented
    """)", "Summary line.\n\nMore text\n  indented"},
      {"\"\"\"\n\n\tTabbed\n\t  two\n\n\"\"\"", "Tabbed\n  two"},
      {R"(r"""Raw \n kept""")", R"(Raw \n kept)"},
      {R"("Esc\tTab \u00e9 \x41\101")", "Esc     Tab \xC3\xA9 AA"},
      {R"("One" 'Two')", "OneTwo"},
      {R"(("Paren"))", "Paren"},
      {"\"\"\"   lead\n  x\n    y   \n        \"\"\"", "lead\nx\n  y   \n      "},
      {R"(f"no")", std::nullopt},
      {R"(b"bytes")", std::nullopt},
      {R"("a" f"b")", std::nullopt},
      {R"("a", "b")", std::nullopt},
      {"x = 'not a docstring'", std::nullopt},
  };
  for (const auto& c : cases) {
    // The literal is the first statement of f and is followed by a return, so the body is more
    // than the literal alone.
    const FileIndex f = index_of("def f():\n    " + c.literal + "\n    return 1\n");
    ASSERT_EQ(f.symbols.size(), 1u);
    EXPECT_EQ(f.symbols[0].docstring, c.expected) << c.literal;
  }
  // A comment is not a statement, so the string after it is still the first statement of the
  // class.
  const FileIndex k = index_of("class K:\n    # comment first\n    '''Class doc.'''\n");
  EXPECT_EQ(k.symbols[0].docstring, "Class doc.");
}

// Only ordinary positional parameters are kept. Those before "/" are positional-only and those
// after "*" or "*args" are keyword-only, so both are left out. *args, **kw, annotations and
// defaults never appear, so "(a, /, b, c: int = 2, *args, d, **kw)" yields b and c.
TEST(PythonSymbols, OrdinaryPositionalArguments) {
  const struct {
    std::string signature;
    Strings expected;
  } cases[] = {
      {"(self, a, b=1)", {"self", "a", "b"}},
      {"(a, /, b, c: int = 2, *args, d, **kw)", {"b", "c"}},
      {"(cls, x: int, *, y)", {"cls", "x"}},
      {"(*args: int, **kw)", {}},
      {"()", {}},
      {"(a, b, /)", {}},
  };
  for (const auto& c : cases) {
    const FileIndex f = index_of("def f" + c.signature + ":\n    pass\n");
    EXPECT_EQ(f.symbols.at(0).args, c.expected) << c.signature;
  }
}

TEST(PythonSymbols, Decorators) {
  const FileIndex f = index_of(R"(@property
@abc.abstractmethod
@app.route("/x")
@functools.wraps(g)
@(staticmethod)
def f(): pass

@dataclass
@attr.s
@register()
class K: pass
)");
  // For the function, names and attribute chains are kept by their last part and a parenthesized
  // name counts, while calls such as route("/x") and wraps(g) are dropped. For the class only the
  // bare name survives: attr.s and register() are both left out.
  EXPECT_EQ(symbol(f, "f").decorators, (Strings{"property", "abstractmethod", "staticmethod"}));
  EXPECT_EQ(symbol(f, "K").decorators, (Strings{"dataclass"}));
}

TEST(PythonSymbols, Complexity) {
  // Twelve ifs give 1 + 12 = 13, which the score caps at 10.
  std::string twelve = "def f(x):\n";
  for (int i = 0; i < 12; ++i) twelve += "    if x == " + std::to_string(i) + ":\n        pass\n";
  const struct {
    std::string source;
    int expected;
  } cases[] = {
      {twelve, 10},
      {"def f(a, b, c):\n    if a and b and c:\n        pass\n", 4},
      {"def f(a, b, c):\n    return a and b or c\n", 3},
      {"def f(x):\n    if x:\n        pass\n    elif y:\n        pass\n    else:\n        pass\n", 3},
      {"def f(x):\n    for i in x:\n        while i:\n            try:\n                pass\n            except E:\n"
       "                pass\n            except F:\n                pass\n",
       4},
      // Not counted: conditional expressions, comprehension conditions, with, async for.
      {"async def g():\n    pass\ndef f(x):\n    y = 1 if x else 2\n    z = [i for i in x if i]\n"
       "    with open(x) as h:\n        pass\n",
       1},
      {"def f(x):\n    async def g():\n        async for i in x:\n            pass\n", 1},
      // Nested definitions and decorators belong to the enclosing function.
      {"def f(x):\n    @d(a or b)\n    def g():\n        if x: pass\n", 3},
      // try with except* handlers is a different statement in Python's tree.
      {"def f():\n    try:\n        pass\n    except* E:\n        pass\n", 1},
  };
  // The score is 1 plus one for each if or elif, for, while and try with handlers, plus one per
  // extra operand of a boolean operator. "a and b and c" is one operator with three operands, so 1
  // + 1 + 2 = 4. "a and b or c" is an or whose left side is an and, so 1 + 1 + 1 = 3. The try with
  // two handlers in the loop case counts once: 1 + for + while + try = 4.
  for (const auto& c : cases) {
    const FileIndex f = index_of(c.source);
    EXPECT_EQ(symbol(f, "f").complexity_score, c.expected) << c.source;
  }
}

TEST(PythonSyntax, BranchCountsServeTheExceptClauseRule) {
  // if, elif, a try with two except clauses and a or b: 1 + 2 + 2 + 1 = 6 by
  // except clauses; the index's own rule counts the try once instead.
  const auto parsed = python::parse_module(
      "def f(a, b):\n    if a:\n        pass\n    elif b:\n        pass\n    try:\n        pass\n"
      "    except E:\n        pass\n    except F:\n        pass\n    return a or b\n");
  ASSERT_EQ(parsed.definitions.size(), 1u);
  const auto& c = parsed.definitions[0].branches;
  // The raw counts keep one per except clause, so this sum is 6. function_complexity counts the
  // try only once, giving 5.
  EXPECT_EQ(c.if_statements + c.while_loops + c.for_loops + c.except_clauses + c.boolean_operators + 1, 6);
  EXPECT_EQ(function_complexity(c), 5);
  // Level 1 with parent -1 marks a definition placed directly in the module, with no enclosing
  // definition.
  EXPECT_EQ(parsed.definitions[0].level, 1);
  EXPECT_EQ(parsed.definitions[0].parent, -1);
}

TEST(PythonSyntax, ImportRecords) {
  const auto parsed = python::parse_module(
      "import os.path, a . b as c\nfrom ..pkg.sub import x as y, z\nfrom . import q\nfrom m import *\n");
  ASSERT_EQ(parsed.imports.size(), 4u);
  // Four statements give four records, even though the first imports two modules. Spaces inside a
  // dotted name are dropped, so "a . b" becomes "a.b". relative_level counts the leading dots, and
  // "from . import q" has an empty module.
  EXPECT_FALSE(parsed.imports[0].from_import);
  EXPECT_EQ(parsed.imports[0].names[0].name, "os.path");
  EXPECT_EQ(parsed.imports[0].names[1].name, "a.b");
  EXPECT_EQ(parsed.imports[0].names[1].alias, "c");
  EXPECT_EQ(parsed.imports[1].module, "pkg.sub");
  EXPECT_EQ(parsed.imports[1].relative_level, 2);
  EXPECT_EQ(parsed.imports[1].names.size(), 2u);
  EXPECT_EQ(parsed.imports[2].module, "");
  EXPECT_EQ(parsed.imports[2].relative_level, 1);
  EXPECT_EQ(parsed.imports[3].names[0].name, "*");
  EXPECT_EQ(parsed.imports[3].line, 4);
}

TEST(PythonSymbols, ImportsAndDependencies) {
  const FileIndex f = index_of(R"(import json
import a.b.c, os.path
from x.y import z
from . import nothing
from .pkg import r
from __future__ import annotations
import json as j
def f():
    import torch
    from pathlib import Path
)");
  // The list holds the first part of each imported module, from any depth, each once. json appears
  // once despite two imports, "from . import nothing" adds nothing, and "from .pkg import r" adds
  // pkg. Sorting makes the check about membership only.
  Strings imports = f.imports;
  std::sort(imports.begin(), imports.end());
  EXPECT_EQ(imports, (Strings{"__future__", "a", "json", "os", "pathlib", "pkg", "torch", "x"}));
  // Descriptions follow the order of the import list.
  Strings expected;
  // Only modules with a known description add an entry, so os, a, x, pkg and __future__ contribute
  // none.
  for (const auto& name : f.imports) {
    if (name == "json") expected.push_back("JSON handling");
    if (name == "torch") expected.push_back("PyTorch ML framework");
    if (name == "pathlib") expected.push_back("Path manipulation");
  }
  EXPECT_EQ(f.dependencies, expected);
}

TEST(PythonSymbols, SummaryPhrases) {
  const std::pair<const char*, const char*> cases[] = {
      {"test_api.py", "API server and endpoints"},
      {"My_Config.py", "Configuration management"},
      {"gemma_cli.py", "Gemma AI model integration"},
      {"mini_rag_test.py", "Mini RAG pattern matching and caching system"},
      {"client.py", "Command-line interface"},
      {"Worker.py", "Python module: Worker"},
      {"a.b.py", "Python module: a.b"},
  };
  // Some names map to a fixed phrase by case-insensitive match, so "My_Config.py" still gives the
  // configuration phrase. Where two phrases could apply, one wins: gemma_cli gets the Gemma
  // phrase. Other names fall back to the module line, keeping the name's case and removing only
  // the final ".py", as "a.b" shows.
  for (const auto& [name, phrase] : cases) EXPECT_EQ(index_of("", name).summary, phrase) << name;
  std::string many = "class A: pass\nclass B: pass\nclass C: pass\nclass D: pass\n";
  for (const char* n : {"f1", "f2", "f3", "f4", "f5", "f6"}) many += std::string("def ") + n + "(): pass\n";
  // The lists are capped at three classes and five functions, so D and f6 are left out.
  EXPECT_EQ(index_of(many, "x.py").summary, "Python module: x. Classes: A, B, C. Functions: f1, f2, f3, f4, f5");
}

TEST(PythonSyntax, SyntaxErrors) {
  const std::pair<const char*, bool> cases[] = {
      {"def f(:\n    pass\n", true},
      {"print 'hello'\n", true},
      {"if a <> b:\n    pass\n", true},
      {"def f((a, b)):\n    pass\n", true},
      {"exec 'code'\n", true},
      {"class\n", true},
      {"print >> sys.stderr, 'x'\n", false},  // a valid Python 3 expression
      {"print(x)\n", false},
      {"for (a, b) in c:\n    pass\n", false},
      {"", false},
  };
  // Python 2 forms such as print and exec statements, "<>" and tuple parameters are errors. "print
  // >> sys.stderr, 'x'" parses as a tuple whose first item is a right shift.
  for (const auto& [source, error] : cases) {
    EXPECT_EQ(python::parse_module(source).syntax_error, error) << source;
  }
  // The length 8 keeps the NUL byte inside the string, and that byte must make the parse fail.
  EXPECT_TRUE(python::parse_module(std::string("x = '\0'\n", 8)).syntax_error);
  // index_python_source gives no record for a file that does not parse.
  EXPECT_FALSE(index_python_source("def f(:\n", "a.py", "a.py", "").has_value());
}

TEST(PythonSyntax, HostileInputNeverCrashes) {
  // 20000 unclosed parentheses must come back as a syntax error, not a crash.
  std::string deep(20000, '(');
  EXPECT_TRUE(python::parse_module(deep).syntax_error);
  std::string chain = "x = 1";
  // One expression with 100001 operands must still parse, and the def that follows must still be
  // found.
  for (int i = 0; i < 100000; ++i) chain += " and 1";
  chain += "\ndef f():\n    return a or b\n";
  const auto parsed = python::parse_module(chain);
  EXPECT_FALSE(parsed.syntax_error);
  EXPECT_EQ(parsed.definitions.size(), 1u);
  EXPECT_TRUE(python::parse_module("def f():\n    \"\"\"unterminated\n").syntax_error);
  EXPECT_EQ(python::decode_string_literal("\"\\x4\"").value, "\\x4");  // truncated escape kept
  // Every prefix of a module, and the module with bytes overwritten, parses
  // without crashing (most of them as syntax errors).
  const std::string sample = R"(@dec(a or b)
class K(Base, metaclass=M):
    '''Doc \x41.'''
    def m(self, a, /, b=f"{x and y}", *c, d, **e) -> int:
        if a: return [i for i in b if i]
        elif b: pass
        try: pass
        except* E: pass
from .x import (y as z, w)
)";
  // n runs up to sample.size(), so the complete module is the last prefix tried.
  for (std::size_t n = 0; n <= sample.size(); ++n) (void)python::parse_module(sample.substr(0, n));
  // Each byte is replaced in turn by each of six values. Only the absence of a crash is checked,
  // not the results.
  for (std::size_t i = 0; i < sample.size(); ++i) {
    for (const char c : {'\0', '(', '"', '\xFF', ':', '\n'}) {
      std::string broken = sample;
      broken[i] = c;
      (void)index_python_source(broken, "b.py", "b.py", "");
    }
  }
  EXPECT_EQ(python::clean_docstring(""), "");
}

// ---------------------------------------------------------------- build

struct Project {
  // Each Project owns a fresh TempDir, and add writes a file at a path relative to it.
  TempDir dir;
  fs::path root() const { return dir.path(); }
  void add(const std::string& rel, const std::string& content) { write_file(dir / rel, content); }
};

Strings paths_of(const Json& doc) {
  Strings out;
  // Gives the relative_path of each file record, in document order.
  for (const auto& f : doc["files"]) out.push_back(f["relative_path"].get<std::string>());
  return out;
}

Strings keys_of(const Json& obj) {
  Strings out;
  // Gives keys in the order the object stores them. The format tests compare that order exactly,
  // so insertion order must be kept.
  for (const auto& [k, _] : obj.items()) out.push_back(k);
  return out;
}

TEST(CodebaseIndexer, FindsPythonFilesWithExclusionsAndSizeLimit) {
  Project p;
  // Excluded here are b.txt and UPPER.PY, because the suffix match is case-sensitive. Also
  // excluded are env, venv, data, logs, node_modules, __pycache__, .git and .idea at any depth, as
  // deep/data shows. .env, .hidden and venv2 are not excluded names.
  for (const char* rel : {"a.py", "b.txt", "pkg/c.py", ".hidden/d.py", "venv2/e.py", ".env/f.py", "env/x.py",
                          "venv/x.py", "data/x.py", "logs/x.py", "node_modules/x.py", "__pycache__/x.py",
                          ".git/x.py", ".idea/x.py", "deep/data/x.py", "UPPER.PY"}) {
    p.add(rel, "x = 1\n");
  }
  // 512000 bytes is accepted, and one byte more is skipped.
  p.add("big_ok.py", std::string(512000, '#'));
  p.add("big_no.py", std::string(512001, '#'));
  fs::create_directories(p.dir / "outside");
  write_file(p.dir / "outside/g.py", "y = 2\n");
  // g.py appears once, under outside/, so the walk does not enter the link pkg/link.
  fs::create_directory_symlink(p.dir / "outside", p.dir / "pkg/link");

  CodebaseIndexer indexer(p.root());
  Strings found;
  for (const auto& f : indexer._find_python_files()) found.push_back(f.relative);
  // Files of a directory come before its subdirectories, each in name order, which is why
  // ".env/f.py" follows "big_ok.py".
  EXPECT_EQ(found, (Strings{"a.py", "big_ok.py", ".env/f.py", ".hidden/d.py", "outside/g.py", "pkg/c.py",
                            "venv2/e.py"}));
}

TEST(CodebaseIndexer, ReadsOnlyRegularFilesInsideTheProject) {
  Project p;
  TempDir elsewhere;
  testing::add_unsafe_entries(p.root(), elsewhere.path());
  // One byte over 1048576, which both readers refuse. The other refused names below are entries
  // made by add_unsafe_entries.
  p.add("huge.txt", std::string(1048577, 'x'));
  testing::finish_within(60, [&] {
    std::string error;
    for (const char* rel : {"stuck.py", "zero.py", "pkg", "huge.txt"}) {
      EXPECT_FALSE(read_source_text(p.root() / rel, error)) << rel;
      EXPECT_FALSE(read_source_text_strict(p.root() / rel, error)) << rel;
    }
    CodebaseIndexer indexer(p.root());
    Strings found;
    for (const auto& f : indexer._find_python_files()) found.push_back(f.relative);
    EXPECT_EQ(found, (Strings{"alias.py", "pkg/real.py"}));
    const Json doc = indexer.build_index(true);
    EXPECT_EQ(paths_of(doc), (Strings{"alias.py", "pkg/real.py"}));
    const std::string text = doc.dump();
    for (const char* outside : {"leaked_function", "secret doc", "root:"}) {
      EXPECT_EQ(text.find(outside), std::string::npos) << outside;
    }

    // A symbol answer reads its lines only from regular files of the project.
    Json records = Json::array();
    // Each symbol name is the first five characters of the path plus "_fn": "stuck.py" gives
    // stuck_fn, "outside.py" gives outsi_fn and "alias.py" gives alias_fn.
    for (const char* rel : {"stuck.py", "outside.py", "alias.py"}) {
      records.push_back({{"relative_path", rel},
                         {"symbols", {{{"name", std::string(rel, 5) + "_fn"}, {"type", "function"},
                                       {"line_start", 1}, {"line_end", 2}}}}});
    }
    const Json index = {{"files", records}};
    const auto files = CodebaseIndexer::file_records(index);
    EXPECT_EQ(CodebaseIndexer::symbol_match_in(files, "stuck_fn", p.root())["code_slice"], "");
    EXPECT_EQ(CodebaseIndexer::symbol_match_in(files, "outsi_fn", p.root())["code_slice"], "");
    EXPECT_EQ(CodebaseIndexer::symbol_match_in(files, "alias_fn", p.root())["code_slice"],
              "def real_function():\n    \"\"\"inside doc\"\"\"");
  });
}

TEST(CodebaseIndexer, ReadsBadBytesAndLineEnds) {
  Project p;
  // Both "\r\n" and a lone "\r" end a line, and the final terminator leaves an empty last line.
  // That gives 6: def a, pass, blank, def b, pass, empty.
  p.add("crlf.py", "def a():\r\n    pass\r\n\r\ndef b():\r    pass\r");
  // The invalid bytes \xFF\xFE are dropped, so the docstring reads "doc", while the valid é stays
  // in the name.
  p.add("bad.py", "def caf\xC3\xA9():\n    '''d\xFF\xFEoc'''\n");
  p.add("empty.py", "");
  CodebaseIndexer indexer(p.root());
  indexer.build_index();
  const Json crlf = indexer.get_file_index("crlf.py");
  EXPECT_EQ(crlf["line_count"], 6);
  EXPECT_EQ(crlf["symbols"][1]["name"], "b");
  EXPECT_EQ(crlf["symbols"][1]["line_start"], 4);
  const Json bad = indexer.get_file_index("bad.py");
  EXPECT_EQ(bad["symbols"][0]["name"], "caf\xC3\xA9");
  EXPECT_EQ(bad["symbols"][0]["docstring"], "doc");
  const Json empty = indexer.get_file_index("empty.py");
  // An empty file still counts one line, the empty one.
  EXPECT_EQ(empty["line_count"], 1);
  EXPECT_EQ(empty["symbols"], Json::array());
  EXPECT_EQ(empty["summary"], "Python module: empty");
  // The file is pure ASCII, non-ASCII text as \u escapes.
  const std::string text = testing::read_file(indexer.index_file);
  EXPECT_NE(text.find("caf\\u00e9"), std::string::npos);
}

TEST(CodebaseIndexer, DocumentFormat) {
  Project p;
  p.add("one.py", "def shared(x):\n    '''First.'''\nclass K:\n    pass\n");
  p.add("sub/two.py", "def shared():\n    pass\n");
  p.add("broken.py", "def f(:\n");
  set_mtime(p.dir / "one.py", 1700000000);
  CodebaseIndexer indexer(p.root());
  // The constructor fixes the index path under brivet/ in the root and creates that directory
  // before any build.
  EXPECT_EQ(indexer.index_file, p.root() / "brivet/index.json");
  EXPECT_TRUE(fs::is_directory(p.root() / "brivet"));
  log::configure();
  log::begin_capture();
  // broken.py is logged and left out, so the counts are two files and three symbols: shared twice,
  // plus K.
  const Json doc = indexer.build_index();
  const std::string log_text = log::end_capture();
  EXPECT_NE(log_text.find("WARNING - Syntax error in " + (p.root() / "broken.py").string()), std::string::npos);
  EXPECT_NE(log_text.find("Index saved to: " + indexer.index_file.string()), std::string::npos);
  EXPECT_NE(log_text.find("Index built with 2 files and 3 symbols"), std::string::npos);

  EXPECT_EQ(keys_of(doc), (Strings{"timestamp", "repo_path", "total_files", "files", "symbol_map", "metadata"}));
  EXPECT_EQ(doc["repo_path"], p.root().string());
  EXPECT_EQ(doc["total_files"], 2);
  EXPECT_EQ(paths_of(doc), (Strings{"one.py", "sub/two.py"}));
  const Json& one = doc["files"][0];
  EXPECT_EQ(keys_of(one), (Strings{"filename", "relative_path", "symbols", "imports", "summary", "line_count",
                                   "last_modified", "dependencies"}));
  EXPECT_EQ(keys_of(one["symbols"][0]), (Strings{"name", "type", "line_start", "line_end", "docstring", "args",
                                                 "decorators", "complexity_score"}));
  EXPECT_EQ(one["last_modified"].get<std::string>().size(), 19u);  // no fraction when the microseconds are 0
  // A class has args null, not an empty list.
  EXPECT_EQ(one["symbols"][1]["args"], nullptr);
  EXPECT_EQ(doc["metadata"], (Json{{"total_symbols", 3}, {"total_functions", 2}, {"total_classes", 1},
                                   {"index_version", "1.0"}}));
  // symbol_map gathers every definition of a name across files, in file order. Each entry copies
  // the symbol's fields plus its file's summary.
  const Json& shared = doc["symbol_map"]["shared"];
  ASSERT_EQ(shared.size(), 2u);
  EXPECT_EQ(shared[0], (Json{{"file", "one.py"}, {"type", "function"}, {"line_start", 1}, {"line_end", 2},
                             {"docstring", "First."}, {"args", {"x"}}, {"summary", one["summary"]}}));
  EXPECT_EQ(shared[1]["file"], "sub/two.py");
  // Keys follow first appearance: shared from one.py, then K.
  EXPECT_EQ(keys_of(doc["symbol_map"]), (Strings{"shared", "K"}));
  EXPECT_EQ(read_json_file(indexer.index_file), doc);
  EXPECT_EQ(testing::read_file(indexer.index_file), dump_json(doc));
  // Rebuilding the map from the file records reproduces the stored map exactly.
  EXPECT_EQ(CodebaseIndexer::_build_symbol_map(doc["files"]), doc["symbol_map"]);
  EXPECT_EQ(indexer.get_file_index("sub/two.py")["filename"], "two.py");
  // Lookup matches relative_path, so the bare filename finds nothing and gives null.
  EXPECT_TRUE(indexer.get_file_index("two.py").is_null());
}

TEST(CodebaseIndexer, ParallelBuildKeepsWalkOrder) {
  Project p;
  Strings expected;
  // Numbering from 100 keeps every name at three digits, so name order equals creation order and
  // the expected list is already the walk order.
  for (int i = 0; i < 60; ++i) {
    const std::string rel = "m" + std::to_string(100 + i) + ".py";
    p.add(rel, "def f" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n");
    expected.push_back(rel);
  }
  CodebaseIndexer indexer(p.root());
  const Json doc = indexer.build_index(true);
  EXPECT_EQ(paths_of(doc), expected);
  EXPECT_EQ(doc["symbol_map"].size(), 60u);
  // Sixty distinct function names give sixty keys, starting with f0 from m100.py.
  EXPECT_EQ(doc["symbol_map"].begin().key(), "f0");
}

TEST(CodebaseIndexer, StalenessByModificationTime) {
  Project p;
  CodebaseIndexer indexer(p.root());
  // No Python files: an empty version 1.0 index that stays up to date.
  Json doc = indexer.build_index();
  EXPECT_EQ(doc["total_files"], 0);
  EXPECT_EQ(doc["files"], Json::array());
  EXPECT_EQ(doc["symbol_map"], Json::object());
  EXPECT_EQ(doc["metadata"]["total_symbols"], 0);
  // The timestamp is a number of seconds, compared below against modification times set through
  // set_mtime.
  const double first = doc["timestamp"].get<double>();

  log::configure();
  auto build = [&](bool force) {
    // Each build uses a new indexer, so the staleness decision comes from the index file on disk.
    CodebaseIndexer fresh(p.root());
    log::begin_capture();
    const Json out = fresh.build_index(force);
    return std::make_pair(out, log::end_capture());
  };
  // A file older than the index does not make it stale.
  p.add("old.py", "def old(): pass\n");
  // 100 seconds before the index's timestamp, so the file is not newer than the index.
  set_mtime(p.dir / "old.py", first - 100);
  auto [same, log1] = build(false);
  EXPECT_NE(log1.find("Index is up to date"), std::string::npos);
  // An up-to-date index is returned as stored: its old timestamp stays and it lists no files,
  // though old.py now exists.
  EXPECT_EQ(same["timestamp"].get<double>(), first);
  EXPECT_EQ(same["total_files"], 0);

  // Forced: always rebuilt.
  auto [forced, log2] = build(true);
  EXPECT_EQ(log2.find("Index is up to date"), std::string::npos);
  EXPECT_EQ(forced["total_files"], 1);

  // A file newer than the stored timestamp makes it stale.
  set_mtime(p.dir / "old.py", forced["timestamp"].get<double>() + 100);
  auto [rebuilt, log3] = build(false);
  EXPECT_EQ(log3.find("Index is up to date"), std::string::npos);
  EXPECT_GT(rebuilt["timestamp"].get<double>(), forced["timestamp"].get<double>());

  // Without a timestamp the index is stale as soon as a Python file exists.
  Json stored = read_json_file(indexer.index_file);
  stored.erase("timestamp");
  write_json_file(indexer.index_file, stored);
  // Even an mtime of 1 second makes the index stale once no timestamp is stored.
  set_mtime(p.dir / "old.py", 1);
  auto [again, log4] = build(false);
  EXPECT_EQ(log4.find("Index is up to date"), std::string::npos);
  EXPECT_TRUE(again.contains("timestamp"));

  // A corrupt index is rebuilt with a warning.
  write_file(indexer.index_file, "{not json");
  auto [repaired, log5] = build(false);
  EXPECT_NE(log5.find("WARNING - Could not read existing index: "), std::string::npos);
  EXPECT_EQ(repaired["total_files"], 1);
}

TEST(CodebaseIndexer, StoredIndexOfAnyVersionIsReturnedUnchanged) {
  Project p;
  p.add("a.py", "x = 1\n");
  // 1000 is below the stored timestamp 2000.5. So the stored document, with its other version,
  // repo_path and counts, comes back untouched and also becomes index_data.
  set_mtime(p.dir / "a.py", 1000);
  CodebaseIndexer indexer(p.root());
  const Json stored = {{"timestamp", 2000.5}, {"repo_path", "elsewhere"}, {"total_files", 7},
                       {"metadata", {{"index_version", "3.0-true-multi-language"}}}};
  write_json_file(indexer.index_file, stored);
  EXPECT_EQ(indexer.build_index(), stored);
  EXPECT_EQ(indexer.index_data, stored);
}

TEST(CodebaseIndexer, IndexStats) {
  Project p;
  p.add("a.py", "def f(): pass\nclass C: pass\n");
  CodebaseIndexer indexer(p.root());
  // Before any build there is neither index_data nor an index file.
  EXPECT_EQ(indexer.get_index_stats(), (Json{{"status", "no_index"}}));
  indexer.build_index();
  const Json stats = indexer.get_index_stats();
  EXPECT_EQ(keys_of(stats), (Strings{"total_files", "total_symbols", "total_functions", "total_classes",
                                     "last_updated", "index_size_mb"}));
  EXPECT_EQ(stats["total_files"], 1);
  EXPECT_EQ(stats["total_symbols"], 2);
  EXPECT_EQ(stats["total_functions"], 1);
  EXPECT_EQ(stats["total_classes"], 1);
  EXPECT_EQ(stats["last_updated"].get<std::string>().substr(0, 2), "20");
  // The size is the file's byte count divided by 1048576.
  EXPECT_NEAR(stats["index_size_mb"].get<double>(), fs::file_size(indexer.index_file) / 1048576.0, 1e-12);
  fs::remove(indexer.index_file);
  // With the file removed and no timestamp in index_data, every count is 0, last_updated is the
  // local time of epoch 0, and the size is 0.
  indexer.index_data = Json{{"files", Json::array()}};
  EXPECT_EQ(indexer.get_index_stats(), (Json{{"total_files", 0}, {"total_symbols", 0}, {"total_functions", 0},
                                             {"total_classes", 0}, {"last_updated", timefmt::local_iso(0)},
                                             {"index_size_mb", 0}}));
}

TEST(CodebaseIndexer, PostBuildStepsRunAndNeverFailTheBuild) {
  Project p;
  p.add("a.py", "x = 1\n");
  Strings ran;
  // Steps are registered on the class, not on one indexer, so any test that adds a step must
  // remove it by the id returned here.
  const int ok = CodebaseIndexer::add_post_build_step("record", [&](CodebaseIndexer& ix) {
    ran.push_back("record:" + std::to_string(ix.index_data["total_files"].get<int>()));
  });
  const int bad = CodebaseIndexer::add_post_build_step("fails", [&](CodebaseIndexer&) {
    ran.push_back("fails");
    throw std::runtime_error("boom");
  });
  CodebaseIndexer indexer(p.root());
  // A throwing step is caught. Steps run in registration order, and the first one sees total_files
  // 1.
  EXPECT_NO_THROW(indexer.build_index());
  EXPECT_NO_THROW(indexer.build_index());  // up to date: no steps
  EXPECT_EQ(ran, (Strings{"record:1", "fails"}));
  CodebaseIndexer::remove_post_build_step(ok);
  CodebaseIndexer::remove_post_build_step(bad);
  indexer.build_index(true);
  // After removal, even a forced build runs neither step.
  EXPECT_EQ(ran.size(), 2u);
}

TEST(IndexDocumentIo, MatchesTheGeneralJsonFunctions) {
  Json members = Json::object();
  // 300 members with non-ASCII file names make a large object. The 20 keys of big below do the
  // same for the duplicate-key case.
  for (int i = 0; i < 300; ++i) members["name" + std::to_string(i)] = Json::array({{{"file", "f\xC3\xA9.py"}, {"n", i}}});
  const Json docs[] = {
      {{"timestamp", 1.25}, {"files", {{{"a", 1}, {"b", {1, 2}}}, Json::object(), 3}}, {"empty", Json::array()},
       {"symbol_map", members}, {"metadata", {{"n", nullptr}}}, {"s", "t"}},
      Json::object(),
      Json::array({1, 2}),
  };
  TempDir dir;
  for (const Json& doc : docs) {
    // The writer must produce the same bytes as dump_json for an object, an empty object and a
    // top-level array.
    EXPECT_EQ(dump_index_document(doc), dump_json(doc));
    write_index_document(dir / "d.json", doc);
    EXPECT_EQ(read_index_document(dir / "d.json"), doc);
  }
  // A repeated key keeps its first place and takes the last value, as the
  // general reader does, in small and in large objects.
  std::string big = "{";
  for (int i = 0; i < 20; ++i) big += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  // k3 appears twice. Read back, it keeps its fourth position and holds 99.
  big += "\"k3\": 99}";
  for (const std::string& text : {std::string(R"({"a": 1, "b": [true, null], "a": 2})"), big}) {
    write_file(dir / "dup.json", text);
    EXPECT_EQ(read_index_document(dir / "dup.json"), read_json_file(dir / "dup.json")) << text;
  }
  write_file(dir / "bad.json", "{\"a\": ");
  // A truncated document and a missing file both throw runtime_error.
  EXPECT_THROW(read_index_document(dir / "bad.json"), std::runtime_error);
  EXPECT_THROW(read_index_document(dir / "missing.json"), std::runtime_error);
}

// ---------------------------------------------------------------- lookups

Json file_record(const std::string& path, const std::string& summary, Strings symbols = {}) {
  // Symbols carry only a name and a type, which is all the lookups below read.
  Json syms = Json::array();
  for (const auto& s : symbols) syms.push_back({{"name", s}, {"type", "function"}});
  // With no '/', rfind gives npos, and npos + 1 wraps to 0, so the filename is the whole path.
  return {{"filename", path.substr(path.rfind('/') + 1)}, {"relative_path", path}, {"symbols", syms},
          {"summary", summary}};
}

TEST(SmartContext, ErrorsAndShortQueries) {
  TempDir dir;
  CodebaseIndexer indexer(dir.path());
  EXPECT_EQ(indexer.get_smart_context(""), (Json{{"type", "error"}, {"message", "Invalid query"}}));
  // A non-string query such as 42 is refused like an empty one.
  EXPECT_EQ(indexer.get_smart_context(42), (Json{{"type", "error"}, {"message", "Invalid query"}}));
  EXPECT_EQ(indexer.get_smart_context("is it ok"), (Json{{"type", "error"}, {"message", "Query too short"}}));
  // "where is it?" passes the length check, but no index has been built or assigned yet.
  EXPECT_EQ(indexer.get_smart_context("where is it?"),
            (Json{{"type", "error"}, {"message", "Index data not available"}}));
  indexer.index_data = {{"files", {file_record("where.py", "")}}};
  const Json reply = indexer.get_smart_context("where is it?");
  EXPECT_EQ(reply["type"], "smart_context");
  // "where" hits the filename for 5 and the path for 3. The empty summary adds nothing, so the
  // total is 8.
  EXPECT_EQ(reply["files"][0]["relevance"], 8);
}

TEST(SmartContext, ScoresAndRanking) {
  TempDir dir;
  CodebaseIndexer indexer(dir.path());
  // The string entry is skipped, and the record with a null filename is scored on its path alone.
  indexer.index_data = {{"files",
                         {file_record("services/auth_service.py", "Python module: auth_service", {"login_user"}),
                          file_record("services/auth_helpers.py", "Helpers", {"authorize"}),
                          "not an object",
                          {{"filename", nullptr}, {"relative_path", "docs/code_notes.py"}},
                          file_record("x/y.py", "nothing here")}}};
  const Json reply = indexer.get_smart_context("show auth code");
  ASSERT_EQ(reply["type"], "smart_context");
  EXPECT_EQ(keys_of(reply), (Strings{"type", "query", "files", "summary"}));
  EXPECT_EQ(reply["query"], "show auth code");
  // x/y.py matches no term and is left out, so three files are found.
  EXPECT_EQ(reply["summary"], "Found 3 relevant files for query: show auth code");
  // login_user holds none of the terms: 5 + 3 + 2; authorize does: 5 + 3 + 4.
  EXPECT_EQ(reply["files"][0], (Json{{"path", "services/auth_helpers.py"}, {"filename", "auth_helpers.py"},
                                     {"summary", "Helpers"}, {"language", ""}, {"relevance", 12}}));
  EXPECT_EQ(reply["files"][1]["relevance"], 10);
  EXPECT_EQ(reply["files"][2]["path"], "docs/code_notes.py");
  // docs/code_notes.py has a null filename, so only its path adds 3 for "code". Its missing
  // summary comes back as "".
  EXPECT_EQ(reply["files"][2]["relevance"], 3);
  EXPECT_EQ(reply["files"][2]["summary"], "");

  indexer.index_data["files"][0]["symbols"].push_back({{"name", "check_Auth"}});
  // Symbol matching ignores case, so check_Auth adds 4 to auth_service.py: 10 + 4 = 14, which now
  // ranks it above auth_helpers.py at 12.
  EXPECT_EQ(indexer.get_smart_context("show auth code")["files"][0]["relevance"], 14);
}

TEST(SmartContext, TenEntriesStableOrderAndPunctuation) {
  TempDir dir;
  CodebaseIndexer indexer(dir.path());
  Json files = Json::array();
  // Each file scores 5 + 3 + 2 on "server", with the summary "Server" matching regardless of case,
  // so all twelve tie at 10.
  for (int i = 0; i < 12; ++i) files.push_back(file_record("server" + std::to_string(i) + ".py", "Server"));
  indexer.index_data = {{"files", files}};
  const Json reply = indexer.get_smart_context("where is the server");
  ASSERT_EQ(reply["files"].size(), 10u);
  EXPECT_EQ(reply["summary"], "Found 12 relevant files for query: where is the server");
  // Ties keep index order, and the list stops at ten, though the summary counts all twelve.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(reply["files"][i]["path"], "server" + std::to_string(i) + ".py");
  // Here the term is "server?", question mark included, and no file holds that text.
  EXPECT_EQ(indexer.get_smart_context("the server?"),
            (Json{{"type", "no_match"}, {"message", "No files found matching query terms"}}));
}

TEST(SmartContext, QuerySymbols) {
  Project p;
  p.add("a.py", "def get_status():\n    '''Doc.'''\ndef budget_report(x): pass\n");
  p.add("b.py", "class Getter: pass\n");
  CodebaseIndexer indexer(p.root());
  indexer.build_index();
  // Matching is a case-insensitive substring test on names. "GET" hits get_status, budget_report
  // and Getter, listed in the order the symbol map holds them.
  const Json hits = indexer.query_symbols("GET");
  ASSERT_EQ(hits.size(), 3u);
  // A function with no parameters has an empty args list, not null.
  EXPECT_EQ(hits[0], (Json{{"symbol", "get_status"}, {"type", "function"}, {"file", "a.py"}, {"line_start", 1},
                           {"line_end", 2}, {"docstring", "Doc."}, {"args", Json::array()},
                           {"file_summary", "Python module: a. Functions: get_status, budget_report"}}));
  EXPECT_EQ(hits[1]["symbol"], "budget_report");
  EXPECT_EQ(hits[2]["symbol"], "Getter");
  // An empty query is a substring of every name, so all three symbols come back.
  EXPECT_EQ(indexer.query_symbols("").size(), 3u);
  EXPECT_EQ(indexer.query_symbols("nothing"), Json::array());
}

}  // namespace
}  // namespace brivet
