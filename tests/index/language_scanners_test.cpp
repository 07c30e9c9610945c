// The JavaScript/TypeScript and Go scanners: symbols and their line ranges,
// arguments and scores, imports, exports, dependency texts and summaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "brivet_core/index/scanners/go_scanner.h"
#include "brivet_core/index/scanners/javascript_scanner.h"
#include "tests/test_support.h"

namespace brivet::scanners {
namespace {
using testing::TempDir;
using testing::write_file;
using Strings = std::vector<std::string>;

template <typename Scanner>
std::optional<ScanResult> scan(const std::string& rel, const std::string& source) {
  TempDir dir;
  write_file(dir / rel, source);
  Scanner scanner(dir.path());
  return scanner.scan_file(dir / rel);
}

std::optional<ScanResult> scan_js(const std::string& rel, const std::string& source) {
  return scan<JavaScriptScanner>(rel, source);
}
std::optional<ScanResult> scan_go(const std::string& rel, const std::string& source) {
  return scan<GoScanner>(rel, source);
}

Strings kinds_and_names(const ScanResult& r) {
  Strings out;
  for (const auto& s : r.symbols) out.push_back(s.type + ":" + s.name);
  return out;
}

const SymbolInfo& symbol(const ScanResult& r, const std::string& type, const std::string& name) {
  for (const auto& s : r.symbols) {
    if (s.type == type && s.name == name) return s;
  }
  throw std::runtime_error("no " + type + " " + name);
}

Strings sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

// ---- JavaScript / TypeScript ----

TEST(ScannerJavaScript, SymbolsFound) {
  struct Case {
    std::string file, source;
    Strings symbols;
  };
  const std::vector<Case> cases = {
      // a declared function followed by "{" is also listed as a method
      {"a.js", "export async function loadUser(id: string, opts) {\n}\n", {"function:loadUser", "method:loadUser"}},
      {"a.js", "function done(cb);\n", {"function:done"}},
      // an arrow function needs parentheses around its parameters
      {"a.js",
       "const add = (a, b) => a + b\nlet run = async () => go()\nconst inc = x => x + 1\n",
       {"function:add", "function:run"}},
      {"a.js", "class Widget extends Base {\n  draw() {\n  }\n}\n", {"method:draw", "class:Widget"}},
      // a dotted base class or type parameters hide the class
      {"a.js", "class View extends React.Component {\n  render() {\n  }\n}\n", {"method:render"}},
      {"a.ts", "class Box<T> {\n}\n", {}},
      // control-flow keywords are not methods
      {"a.js", "if (a) {\n} else if (b) {\n}\nfor (;;) {}\nwhile (c) {}\nswitch (d) {}\ntry {} catch (e) {}\n", {}},
      // interfaces and type aliases in TypeScript files only
      {"a.ts", "interface Props extends A, B {\n}\nexport type Id = string\n", {"interface:Props", "type:Id"}},
      {"a.tsx", "interface Props {\n}\n", {"interface:Props"}},
      {"a.js", "interface Props extends A, B {\n}\ntype Id = string\n", {}},
      {"a.js", "function caf\xc3\xa9() {}\n", {"function:caf\xc3\xa9", "method:caf\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    const auto r = scan_js(c.file, c.source);
    ASSERT_TRUE(r.has_value()) << c.source;
    EXPECT_EQ(kinds_and_names(*r), c.symbols) << c.source;
  }
}

TEST(ScannerJavaScript, FunctionFields) {
  const auto r = scan_js("lib.js",
                         "// helpers\n"
                         "export async function loadUser(id: string, opts) {\n"
                         "  return fetch(id)\n"
                         "}\n"
                         "function formatDate(x = 5, y: number) {\n"
                         "  const s = \"}\";\n"
                         "  return s\n"
                         "}\n"
                         "const add = (a, b) => a + b\n"
                         "function open() {\n"
                         "function pick({a, b} = {}) { return a }\n"
                         "function last() {\n"
                         "}\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->line_count, 14);
  EXPECT_EQ(r->language, "javascript");

  const auto& load = symbol(*r, "function", "loadUser");
  EXPECT_EQ(load.line_start, 2);
  EXPECT_EQ(load.line_end, 4);
  EXPECT_EQ(load.args, std::optional<Strings>(Strings{"id", "opts"}));
  EXPECT_EQ(load.complexity_score, 1);
  EXPECT_FALSE(load.docstring.has_value());
  EXPECT_FALSE(load.return_type.has_value());

  // defaults stay attached, types dropped; the name holds "for"; the "}"
  // inside the string closes the block
  const auto& format = symbol(*r, "function", "formatDate");
  EXPECT_EQ(format.args, std::optional<Strings>(Strings{"x = 5", "y"}));
  EXPECT_EQ(format.complexity_score, 2);
  EXPECT_EQ(format.line_end, 6);
  EXPECT_EQ(symbol(*r, "method", "formatDate").complexity_score, 1);

  const auto& add = symbol(*r, "function", "add");
  EXPECT_EQ(add.line_start, 9);
  EXPECT_EQ(add.line_end, 9);
  EXPECT_EQ(add.args, std::optional<Strings>(Strings{"a", "b"}));
  EXPECT_EQ(symbol(*r, "function", "open").line_end, 10);  // never closed: its own line
  // destructuring is split at its commas; its braces close the block
  const auto& pick = symbol(*r, "function", "pick");
  EXPECT_EQ(pick.args, std::optional<Strings>(Strings{"{a", "b} = {}"}));
  EXPECT_EQ(pick.line_end, 11);
}

TEST(ScannerJavaScript, ClassEndsPastItsBraceAndCountsMethods) {
  const auto r = scan_js("widget.js",
                         "import Base from 'base'\n"
                         "\n"
                         "export class Widget extends Base {\n"
                         "  constructor(props) {\n"
                         "    if (props) {\n"
                         "    }\n"
                         "  }\n"
                         "  async render() { return 1 }\n"
                         "}\n"
                         "const after = 1\n");
  ASSERT_TRUE(r.has_value());
  const auto& widget = symbol(*r, "class", "Widget");
  EXPECT_EQ(widget.line_start, 3);
  EXPECT_EQ(widget.line_end, 10);
  EXPECT_EQ(widget.complexity_score, 2);  // constructor and render, not the if
  EXPECT_FALSE(widget.args.has_value());
  EXPECT_EQ(symbol(*r, "method", "render").line_end, 8);
}

TEST(ScannerJavaScript, TypeScriptDeclarationLines) {
  const auto r = scan_js("types.ts", "export interface Props {\n  a: string\n}\nexport type Id =\n  string\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->language, "typescript");
  const auto& props = symbol(*r, "interface", "Props");
  EXPECT_EQ(props.line_start, 1);
  EXPECT_EQ(props.line_end, 4);
  const auto& id = symbol(*r, "type", "Id");
  EXPECT_EQ(id.line_start, 4);
  EXPECT_EQ(id.line_end, 4);
}

TEST(ScannerJavaScript, ImportsAndDependencies) {
  struct Case {
    std::string source;
    Strings imports, dependencies;
  };
  const std::vector<Case> cases = {
      {"import React, { useState } from 'react'\nconst fp = require('lodash/fp')\nimport x from './local'\n",
       {"react", "lodash"},
       {"React framework", "Utility library"}},
      // import statements before requires; repeats and relative paths dropped
      {"const a = require(\"axios\")\nimport v from 'vue'\nimport d from 'react/dom'\nimport r from 'react'\n"
       "const l = require('../lib')\n",
       {"vue", "react", "axios"},
       {"Vue.js framework", "React framework", "HTTP client"}},
      // scoped packages keep their scope; the table is case-insensitive
      {"import a from '@scope/pkg'\nimport b from \"Express\"\nimport c from 'left-pad'\n",
       {"@scope", "Express", "left-pad"},
       {"Package: @scope", "Express web framework"}},
      // a brace list over several lines, a bare import and a dynamic import are not read
      {"import {\n  a,\n} from 'jest'\nimport 'side-effect'\nconst m = import('mocha')\n", {}, {}},
  };
  for (const auto& c : cases) {
    const auto r = scan_js("m.js", c.source);
    ASSERT_TRUE(r.has_value()) << c.source;
    EXPECT_EQ(r->imports, c.imports) << c.source;
    EXPECT_EQ(r->dependencies, c.dependencies) << c.source;
  }
}

TEST(ScannerJavaScript, Exports) {
  struct Case {
    std::string source;
    Strings exports;
  };
  const std::vector<Case> cases = {
      {"export { a, b as c, }\nexport {a}\n", {"a", "b"}},
      {"export const X = 1\nexport function f() {}\nexport class K {}\nexport interface I {}\nexport type T = 1\n",
       {"I", "K", "T", "X", "f"}},
      // neither declaration names itself; the first adds "default"
      {"export default function g() {}\nexport async function h() {}\n", {"default"}},
      {"const x = 1\n", {}},
  };
  for (const auto& c : cases) {
    const auto r = scan_js("m.ts", c.source);
    ASSERT_TRUE(r.has_value()) << c.source;
    EXPECT_EQ(sorted(r->exports), c.exports) << c.source;
  }
}

TEST(ScannerJavaScript, SummariesAndLanguages) {
  struct Case {
    std::string file, source, summary, language;
  };
  const std::vector<Case> cases = {
      {"Button.test.jsx", "x\n", "React component", "javascript"},
      {"App.tsx", "x\n", "React component", "typescript"},
      {"user.spec.ts", "x\n", "Test file", "typescript"},
      {"MyTests.js", "x\n", "Test file", "javascript"},
      {"util.mjs", "x\n", "JavaScript module: util", "javascript"},
      {"lib.ts",
       "import s from '@scope/x'\nimport r from 'react'\nimport l from 'lodash'\nimport m from 'moment'\n"
       "import v from 'vue'\nclass A {}\nclass B {}\nclass C {}\nclass D {}\n"
       "function f1() {}\nfunction f2() {}\nconst f3 = () => 1\n",
       "JavaScript module: lib. Classes: A, B, C. Functions: f1, f2, f3, f1, f2. Imports: react, lodash, moment",
       "typescript"},
      {"scoped.js", "import s from '@scope/x'\n", "JavaScript module: scoped", "javascript"},
  };
  for (const auto& c : cases) {
    const auto r = scan_js(c.file, c.source);
    ASSERT_TRUE(r.has_value()) << c.file;
    EXPECT_EQ(r->summary, c.summary) << c.file;
    EXPECT_EQ(r->language, c.language) << c.file;
    EXPECT_EQ(r->filename, c.file);
  }
}

TEST(ScannerJavaScript, EmptyFileGivesNothingAndScanAllCoversExtensions) {
  EXPECT_FALSE(scan_js("empty.js", "").has_value());

  TempDir dir;
  for (const char* name : {"a.mjs", "b.tsx", "c.ts", "d.jsx", "e.js", "node_modules/x.js", "f.cjs"}) {
    write_file(dir / name, "x\n");
  }
  write_file(dir / "g.js", "");
  JavaScriptScanner scanner(dir.path());
  EXPECT_EQ(scanner.language(), "javascript");
  Strings paths;
  for (const auto& r : scanner.scan_all()) paths.push_back(r.relative_path);
  EXPECT_EQ(paths, (Strings{"e.js", "d.jsx", "c.ts", "b.tsx", "a.mjs"}));
}

// ---- Go ----

TEST(ScannerGo, FunctionsAndMethods) {
  struct Case {
    std::string source;
    Strings symbols;
    Strings args;  // of the first symbol
    std::optional<std::string> return_type;
  };
  const std::vector<Case> cases = {
      {"func Parse(s string) (int, error) {\n}\n", {"function:Parse"}, {"s"}, "int, error"},
      {"func add(a, b int) int {\n}\n", {"function:add"}, {"a", "b"}, "int"},
      {"func run(context.Context, int) {}\n", {"function:run"}, {"context.Context", "int"}, std::nullopt},
      {"func none() {}\n", {"function:none"}, {}, std::nullopt},
      {"func (s *Server) Start(ctx context.Context) error {\n}\n", {"method:Server.Start"}, {"s", "ctx"}, "error"},
      {"func (c Config) Get(key string, def int) (v string, ok bool) {\n}\n",
       {"method:Config.Get"},
       {"c", "key", "def"},
       "v string, ok bool"},
      // pointer, slice or qualified results, type parameters and unnamed receivers are not read
      {"func New() *Server {\n}\nfunc Bytes() []byte {}\nfunc Now() time.Time {}\nfunc Map[T any](x T) T {}\n"
       "func (Server) Stop() {}\n",
       {},
       {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = scan_go("x.go", c.source);
    ASSERT_TRUE(r.has_value()) << c.source;
    EXPECT_EQ(kinds_and_names(*r), c.symbols) << c.source;
    if (r->symbols.empty()) continue;
    EXPECT_EQ(r->symbols[0].args, std::optional<Strings>(c.args)) << c.source;
    EXPECT_EQ(r->symbols[0].return_type, c.return_type) << c.source;
  }
}

TEST(ScannerGo, SymbolOrderLinesAndScores) {
  const auto r = scan_go("store.go",
                         "package store\n"                                   // 1
                         "\n"                                                // 2
                         "func (s *Store) Get(id string) (Item, error) {\n"  // 3
                         "\tif id == \"\" {\n"                               // 4
                         "\t\treturn Item{}, nil\n"                          // 5
                         "\t}\n"                                             // 6
                         "\treturn s.items[id], nil\n"                       // 7
                         "}\n"                                               // 8
                         "type Item struct {\n"                              // 9
                         "\tID   string\n"                                   // 10
                         "\t// Name is shown\n"                              // 11
                         "\n"                                                // 12
                         "\tName string\n"                                   // 13
                         "\tTags []string\n"                                 // 14
                         "}\n"                                               // 15
                         "type Getter interface {\n"                         // 16
                         "\tGet(id string) (Item, error)\n"                  // 17
                         "\t// Close(x)\n"                                   // 18
                         "\tLen() int\n"                                     // 19
                         "\tEmbedded\n"                                      // 20
                         "}\n"                                               // 21
                         "type P struct{ X int }\n"                          // 22
                         "func formatIf() {\n"                               // 23
                         "}\n");                                             // 24
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->line_count, 25);
  EXPECT_EQ(r->language, "go");
  EXPECT_EQ(kinds_and_names(*r),
            (Strings{"function:formatIf", "struct:Item", "struct:P", "interface:Getter", "method:Store.Get"}));

  const auto& get = symbol(*r, "method", "Store.Get");
  EXPECT_EQ(get.line_start, 3);
  EXPECT_EQ(get.line_end, 8);
  EXPECT_EQ(get.complexity_score, 1);  // the declaration head only
  EXPECT_EQ(symbol(*r, "function", "formatIf").complexity_score, 2);

  const auto& item = symbol(*r, "struct", "Item");
  EXPECT_EQ(item.line_start, 9);
  EXPECT_EQ(item.line_end, 16);
  EXPECT_EQ(item.complexity_score, 3);  // field lines only
  EXPECT_FALSE(item.args.has_value());

  const auto& getter = symbol(*r, "interface", "Getter");
  EXPECT_EQ(getter.line_end, 22);
  EXPECT_EQ(getter.complexity_score, 3);  // lines with "(" and ")", the comment included

  const auto& p = symbol(*r, "struct", "P");
  EXPECT_EQ(p.line_end, 23);
  EXPECT_EQ(p.complexity_score, 0);
}

TEST(ScannerGo, BlockEndSkipsDoubleQuotedBracesOnly) {
  struct Case {
    std::string body;
    int line_end;
  };
  const std::vector<Case> cases = {
      {"\ts := \"{\"\n\treturn\n", 4},
      {"\ts := \"a\\\"{\"\n\treturn\n", 4},  // an escaped quote does not end the string
      {"\tr := '}'\n\treturn\n", 2},         // rune literals are counted
      {"\ts := `{`\n\treturn\n", 1},         // so are raw strings: the block never closes
  };
  for (const auto& c : cases) {
    const auto r = scan_go("f.go", "func F() {\n" + c.body + "}\n");
    ASSERT_TRUE(r.has_value()) << c.body;
    EXPECT_EQ(symbol(*r, "function", "F").line_end, c.line_end) << c.body;
  }
}

TEST(ScannerGo, ImportsAndDependencies) {
  const auto r = scan_go("x.go",
                         "import \"fmt\"\n"
                         "import (\n"
                         "\t\"internal/store/api\"\n"
                         "\tr \"github.com/go-redis/redis\"\n"
                         "\t\"net/http\"\n"
                         "\t\"fmt\"\n"
                         ")\n"
                         "import alias \"os\"\n"
                         "import (\"github.com/gin-gonic/gin\"; \"x/GORM\")\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->imports, (Strings{"fmt", "api", "redis", "http", "gin"}));
  EXPECT_EQ(r->dependencies,
            (Strings{"Package: fmt", "Package: api", "Redis client", "Package: http", "Gin web framework"}));
}

TEST(ScannerGo, ExportsFollowCapitalisedNames) {
  const auto r = scan_go("x.go",
                         "func Parse() {}\nfunc parse() {}\nfunc Init() {}\nfunc Init() {}\nfunc \xc3\x9c"
                         "ber() {}\n"
                         "type Config struct {}\ntype config struct {}\n"
                         "func (c *Config) Load() {}\nfunc (c *Config) load() {}\nfunc (c config) Save() {}\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exports, (Strings{"Parse", "Init", "Init",
                                 "\xc3\x9c"
                                 "ber",
                                 "Config", "Config.Load", "config.Save"}));
}

TEST(ScannerGo, Summaries) {
  struct Case {
    std::string file, source, summary;
  };
  const std::vector<Case> cases = {
      {"main.go", "package main\ntype A struct {}\n", "Main package entry point. Structs: A"},
      {"server_test.go", "package s\n", "Test file"},
      {"mainly.go", "package m\n", "Go package: mainly"},
      {"store.go",
       "type A struct {}\ntype B struct {}\ntype C struct {}\ntype D struct {}\ntype I interface {}\n"
       "func f1() {}\nfunc f2() {}\nfunc f3() {}\nfunc f4() {}\nfunc f5() {}\nfunc f6() {}\n"
       "func (a A) M() {}\nfunc (a *A) N() {}\n",
       "Go package: store. Structs: A, B, C. Interfaces: I. Functions: f1, f2, f3, f4, f5. 2 methods"},
  };
  for (const auto& c : cases) {
    const auto r = scan_go(c.file, c.source);
    ASSERT_TRUE(r.has_value()) << c.file;
    EXPECT_EQ(r->summary, c.summary) << c.file;
  }
}

TEST(ScannerGo, EmptyFileGivesNothing) {
  EXPECT_FALSE(scan_go("empty.go", "").has_value());
  TempDir dir;
  GoScanner scanner(dir.path());
  EXPECT_EQ(scanner.language(), "go");
  EXPECT_EQ(scanner.extensions(), Strings{".go"});
}

}  // namespace
}  // namespace brivet::scanners
