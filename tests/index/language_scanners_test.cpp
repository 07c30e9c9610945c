// The JavaScript/TypeScript and Go scanners: symbols and their line ranges,
// arguments and scores, imports, exports, dependency texts and summaries;
// and the blanking of comments and literals they match against.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "brivet_core/index/scanners/code_text.h"
#include "brivet_core/index/scanners/go_scanner.h"
#include "brivet_core/index/scanners/javascript_scanner.h"
#include "tests/test_support.h"

namespace brivet::scanners {
namespace {
using testing::TempDir;
using testing::write_file;
using Strings = std::vector<std::string>;

// Writes the source under a fresh temporary directory, builds the scanner on that root and scans
// the one file by absolute path; the directory is removed when the function returns, after the
// result has been produced.
template <typename Scanner>
std::optional<ScanResult> scan(const std::string& rel, const std::string& source) {
  TempDir dir;
  write_file(dir / rel, source);
  Scanner scanner(dir.path());
  return scanner.scan_file(dir / rel);
}

// Each wrapper fixes the scanner type, so a test names only the file and its text.
std::optional<ScanResult> scan_js(const std::string& rel, const std::string& source) {
  return scan<JavaScriptScanner>(rel, source);
}
std::optional<ScanResult> scan_go(const std::string& rel, const std::string& source) {
  return scan<GoScanner>(rel, source);
}

// One "type:name" string per symbol in the scanner's own order; tests compare whole vectors, so
// both order and duplicates are checked.
Strings kinds_and_names(const ScanResult& r) {
  Strings out;
  for (const auto& s : r.symbols) out.push_back(s.type + ":" + s.name);
  return out;
}

// Throws instead of returning null so a missing symbol fails the test with its kind and name; the
// first match wins when a name repeats with the same kind.
const SymbolInfo& symbol(const ScanResult& r, const std::string& type, const std::string& name) {
  for (const auto& s : r.symbols) {
    if (s.type == type && s.name == name) return s;
  }
  throw std::runtime_error("no " + type + " " + name);
}

// Takes a copy and sorts it, for comparisons where order does not matter.
Strings sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

// ---- Blanking comments and literals ----

TEST(CodeText, BlanksCommentsAndLiteralInsidesKeepingOffsets) {
  struct Case {
    CodeSyntax syntax;
    std::string in, out;
  };
  const auto js = CodeSyntax::javascript;
  const auto go = CodeSyntax::go;
  // In the template case the ${ and its closing } are blanked along with the text, while both
  // backticks of the nested template stay. In the first regex case the slash inside [/{] does not
  // end the expression, so its four characters are blanked. In the Go raw string the backslash is
  // blanked and the next backtick closes it, and the rune '\'' keeps only its quotes.
  const std::vector<Case> cases = {
      {js, "a = \"x{y}\" // c {", "a = \"    \"       "},
      {js, "/* a\nb */c", "    \n    c"},
      // a string left open ends at its line's end
      {js, "s = \"abc\nfunction f() {}", "s = \"   \nfunction f() {}"},
      // template text is blanked, the code of ${...} kept, nested templates too
      {js, "a = `x ${b + `y${c}`} z`;", "a = `    b + `   c `   `;"},
      // "/" opens a regular expression where a value cannot stand before it
      {js, "if (/[/{]/.test(s)) {}", "if (/    /.test(s)) {}"},
      {js, "return /a}/", "return /  /"},
      {js, "f(x => /}/.test(x))", "f(x => / /.test(x))"},
      // and divides after a value, a closing bracket or a tag
      {js, "x = 'a/b' / 2 / y;", "x = '   ' / 2 / y;"},
      {js, "(a) / b / c", "(a) / b / c"},
      {js, "<b>{x}</b>; y = {}", "<b>{x}</b>; y = {}"},
      // Go: raw strings run over lines without escapes; runes; no regular expressions
      {go, "s := `a\n\\`; r := '\\''; // x {", "s := ` \n `; r := '  ';       "},
      {go, "x := a / b /* } */", "x := a / b        "},
  };
  // Whole strings are compared, so a case also fails if the output length differs from the input.
  for (const auto& c : cases) EXPECT_EQ(blank_non_code(c.in, c.syntax), c.out) << c.in;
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
      {"a.js",
       "const add = (a, b) => a + b\nlet run = async () => go()\nconst inc = x => x + 1\n",
       {"function:add", "function:run", "function:inc"}},
      {"a.js", "class Widget extends Base {\n  draw() {\n  }\n}\n", {"method:draw", "class:Widget"}},
      {"a.js", "class View extends React.Component {\n  render() {\n  }\n}\n", {"method:render", "class:View"}},
      // type parameters, with defaults holding braces, strings and arrows (a
      // call followed by "{", as mix(A, B) here, is listed as a method)
      {"a.ts",
       "export class Hono<E extends Env = Env, S = {}, P extends string = '/'> extends Base<E> implements I {\n}\n"
       "class RegExpRouter<T> implements Router<T> {\n}\nexport abstract class Mixed extends mix(A, B) {\n}\n"
       "class Fn<F extends (x: number) => void> {\n}\n",
       {"method:mix", "class:Hono", "class:RegExpRouter", "class:Mixed", "class:Fn"}},
      {"a.ts",
       "export const compose = <E extends Env>(middleware: [H, E][], onError?: ErrorHandler<E>) => {\n}\n"
       "export const handle = async (c: Context): Promise<Response> => c.res\n"
       "const typed: Handler = (c) => c\n",
       {"function:compose", "function:handle", "function:typed"}},
      {"a.ts",
       "export function tap<T>(x: T): T;\nexport function tap<T>(x: T): T {\n  return x\n}\n"
       "function* walk(node) {}\n",
       {"function:tap", "function:tap", "function:walk", "method:tap", "method:walk"}},
      // TypeScript methods: type parameters, result types, signatures without a body
      {"a.ts",
       "class App<E> {\n  route<P extends string>(path: P, app: App<E>): App<E> {\n  }\n"
       "  get value(): { a: number } {\n  }\n  abstract close(): void;\n}\n"
       "interface Router<T> {\n  add(method: string, handler: T): void\n"
       "  match?(path: string): Result<[T, Params][]>;\n}\n",
       {"method:route", "method:value", "method:close", "method:add", "method:match", "class:App",
        "interface:Router"}},
      {"a.ts",
       "export interface Props<T extends object = {}> extends A<T>, B {\n}\n"
       "export type Handler<E extends Env = any> = (c: Context<E>) => Response\n",
       {"interface:Props", "type:Handler"}},
      // control-flow keywords, anonymous functions and "for await" are not methods
      {"a.js", "if (a) {\n} else if (b) {\n}\nfor (;;) {}\nwhile (c) {}\nswitch (d) {}\ntry {} catch (e) {}\n", {}},
      {"a.js", "for await (const x of xs) {\n}\n(function (root) {\n})(this)\n", {}},
      // arrow functions with a block body are not methods, nor are calls
      {"a.ts", "const f = async (): Promise<void> => {\n}\nreturn <T,>(): H<T> =>\n  h as any;\nrun(a, b);\n",
       {"function:f"}},
      // interfaces and type aliases in TypeScript files only
      {"a.ts", "interface Props extends A, B {\n}\nexport type Id = string\n", {"interface:Props", "type:Id"}},
      {"a.tsx", "interface Props {\n}\n", {"interface:Props"}},
      {"a.js", "interface Props extends A, B {\n}\ntype Id = string\n", {}},
      {"a.mts", "interface Props {\n}\ntype Id = string\n", {"interface:Props", "type:Id"}},
      {"a.cts", "interface Props {\n}\n", {"interface:Props"}},
      {"a.js", "function caf\xc3\xa9() {}\n", {"function:caf\xc3\xa9", "method:caf\xc3\xa9"}},
  };
  // Each case scans its own temporary file, and the extension decides whether interface and type
  // declarations count, as the ".js" case holding both shows.
  for (const auto& c : cases) {
    const auto r = scan_js(c.file, c.source);
    ASSERT_TRUE(r.has_value()) << c.source;
    EXPECT_EQ(kinds_and_names(*r), c.symbols) << c.source;
  }
}

// Sources are scanned as m.ts, so interfaces and types read from the blanked parts would be
// reported. The regex case hides "function re" inside the literal, while "total / 2" is a
// division, so after() on that line is still found. In the template case inner is found inside
// ${...}, but the nested template's "class Not {}" is not.
TEST(ScannerJavaScript, NothingFromCommentsOrStrings) {
  struct Case {
    std::string source;
    Strings symbols;
  };
  const std::vector<Case> cases = {
      {"/**\n * @example\n * ```ts\n * class Fake {\n *   run() {\n *   }\n * }\n * ```\n */\n"
       "// function commented() {}\nexport function real() {}\n",
       {"function:real", "method:real"}},
      {"const s = \"function fake() {}\"\nconst t = 'class Q {'\nconst u = `interface X {} ${v} type Z = 1`\n", {}},
      // a division is not read as the start of a regular expression that hides the rest of the line
      {"const re = /function re\\(\\) {/g\nconst half = total / 2; function after() {}\n",
       {"function:after", "method:after"}},
      // the code inside a template's ${...} is code
      {"const t = `${items.map(function inner(x) { return x })}`\nconst n = `a ${`b ${c}`} class Not {}`\n",
       {"function:inner", "method:inner"}},
  };
  for (const auto& c : cases) {
    const auto r = scan_js("m.ts", c.source);
    ASSERT_TRUE(r.has_value()) << c.source;
    EXPECT_EQ(kinds_and_names(*r), c.symbols) << c.source;
  }
}

// The expressions stay within their match limits on a file near the size
// limit: the last declaration is found like the first.
TEST(ScannerJavaScript, LargeFileKeepsEveryDeclaration) {
  std::string source;
  int n = 0;
  while (source.size() < 1000000) {
    source += "export function f" + std::to_string(n++) +
              "<T extends A<B>>(a: T, b: (x: number) => void): Promise<T> {\n"
              "  const v = call(a, b, foo(bar(1, 2), [3], { k: 'x' })) / 2;\n"
              "  return v < 3 && v > 1 ? g(v) : h(v);\n}\n";
  }
  const auto r = scan_js("big.ts", source);
  ASSERT_TRUE(r.has_value());
  const auto functions = std::count_if(r->symbols.begin(), r->symbols.end(),
                                       [](const SymbolInfo& s) { return s.type == "function"; });
  // Every function must be found, although each head holds generics, an arrow type and each body a
  // division.
  EXPECT_EQ(functions, n);
  EXPECT_EQ(symbol(*r, "function", "f" + std::to_string(n - 1)).line_end, 4 * n);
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
  // Thirteen lines, each ending in a newline, give a line_count of 14.
  EXPECT_EQ(r->line_count, 14);
  EXPECT_EQ(r->language, "javascript");

  const auto& load = symbol(*r, "function", "loadUser");
  EXPECT_EQ(load.line_start, 2);
  EXPECT_EQ(load.line_end, 4);
  // Type annotations are dropped from arguments, so "id: string" becomes "id". The "// helpers"
  // line directly above is not taken as a docstring, and this function gets no return type.
  EXPECT_EQ(load.args, std::optional<Strings>(Strings{"id", "opts"}));
  EXPECT_EQ(load.complexity_score, 1);
  EXPECT_FALSE(load.docstring.has_value());
  EXPECT_FALSE(load.return_type.has_value());

  // defaults stay attached, types dropped; the name holds "for"; the "}"
  // inside the string does not close the block
  const auto& format = symbol(*r, "function", "formatDate");
  EXPECT_EQ(format.args, std::optional<Strings>(Strings{"x = 5", "y"}));
  EXPECT_EQ(format.complexity_score, 2);
  EXPECT_EQ(format.line_end, 8);
  // The method entry for the same declaration scores 1 while the function entry scores 2.
  EXPECT_EQ(symbol(*r, "method", "formatDate").complexity_score, 1);

  const auto& add = symbol(*r, "function", "add");
  EXPECT_EQ(add.line_start, 9);
  EXPECT_EQ(add.line_end, 9);
  EXPECT_EQ(add.args, std::optional<Strings>(Strings{"a", "b"}));
  EXPECT_EQ(symbol(*r, "function", "open").line_end, 10);  // never closed: its own line
  // a destructuring pattern is one parameter
  const auto& pick = symbol(*r, "function", "pick");
  EXPECT_EQ(pick.args, std::optional<Strings>(Strings{"{a, b} = {}"}));
  EXPECT_EQ(pick.line_end, 11);
}

// Brackets in a TypeScript head: parameters are cut only at their own commas,
// and braces before the body's "{" (object types, destructuring) do not end it.
TEST(ScannerJavaScript, TypeScriptHeads) {
  const auto r = scan_js("route.ts",
                         "export function route<T extends (x: number) => void>(\n"         // 1
                         "  path: string, opts: { a: number, b: string } = {},\n"          // 2
                         "  ...rest: Array<Map<string, number>>): Promise<T> {\n"          // 3
                         "  return x\n"                                                   // 4
                         "}\n"                                                            // 5
                         "export function tap<T>(x: T): T;\n"                             // 6
                         "export function tap<T>(x: T): T {\n"                            // 7
                         "  return x\n"                                                   // 8
                         "}\n"                                                            // 9
                         "const pick = ({ a, b }: { a: number; b: number }) => {\n"        // 10
                         "  return a\n"                                                   // 11
                         "}\n"                                                            // 12
                         "class Store<S extends { id: string }> extends Base<{ s: S }> {\n"  // 13
                         "  get(id: string): { value: S } | undefined {\n"                // 14
                         "    return undefined\n"                                         // 15
                         "  }\n"                                                          // 16
                         "}\n");                                                          // 17
  ASSERT_TRUE(r.has_value());
  const auto& route = symbol(*r, "function", "route");
  // "opts: { a: number, b: string } = {}" becomes "opts": cutting at the colon drops the object
  // type and the default after it, whereas formatDate's untyped "x = 5" kept its default. The
  // commas inside the object type and inside Map<string, number> do not split parameters.
  EXPECT_EQ(route.args, std::optional<Strings>(Strings{"path", "opts", "...rest"}));
  EXPECT_EQ(route.line_end, 5);
  EXPECT_EQ(route.complexity_score, 1);  // the head up to its parameters
  // the overload ends on its own line, the implementation at its brace
  std::vector<std::pair<int, int>> taps;
  for (const auto& s : r->symbols) {
    if (s.type == "function" && s.name == "tap") taps.emplace_back(s.line_start, s.line_end);
  }
  EXPECT_EQ(taps, (std::vector<std::pair<int, int>>{{6, 6}, {7, 9}}));
  const auto& pick = symbol(*r, "function", "pick");
  // The colon after the destructuring pattern cuts off its object type, leaving "{ a, b }" with
  // its spaces as written.
  EXPECT_EQ(pick.args, std::optional<Strings>(Strings{"{ a, b }"}));
  EXPECT_EQ(pick.line_end, 12);
  const auto& store = symbol(*r, "class", "Store");
  EXPECT_EQ(store.line_end, 18);
  EXPECT_EQ(store.complexity_score, 1);
  // The method, unlike the class, ends on the line of its own closing brace.
  EXPECT_EQ(symbol(*r, "method", "get").line_end, 16);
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
  // Classes carry no argument list at all, not an empty one.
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

// Each import is reduced to its package, "lodash/fp" to "lodash" and "react/dom" to "react";
// relative paths are dropped and a repeat adds nothing. Dependencies describe known packages,
// matched case-insensitively while "Express" keeps its spelling in imports; a scoped package gets
// "Package: @scope", while left-pad gets no dependency entry.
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
      // nor are imports in comments or strings
      {"// import x from 'react'\n/* const a = require('axios') */\nconst s = \"require('lodash')\"\n"
       "import v from 'vue'\n",
       {"vue"},
       {"Vue.js framework"}},
  };
  // Both lists are compared in order, so the second case also checks that import statements come
  // before require calls.
  for (const auto& c : cases) {
    const auto r = scan_js("m.js", c.source);
    ASSERT_TRUE(r.has_value()) << c.source;
    EXPECT_EQ(r->imports, c.imports) << c.source;
    EXPECT_EQ(r->dependencies, c.dependencies) << c.source;
  }
}

// An export list yields local names, "b" for "b as c", and the repeated "a" appears once; exported
// declarations yield their own names. The lists are sorted before comparing, so only membership
// counts.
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

// A .jsx or .tsx file is a "React component" even when named like a test; user.spec.ts and
// MyTests.js give "Test file"; other files give "JavaScript module: " with the file stem. The .ts,
// .tsx, .mts and .cts files are typescript, the rest javascript.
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
      {"util.mts", "x\n", "JavaScript module: util", "typescript"},
      {"util.cts", "x\n", "JavaScript module: util", "typescript"},
      {"lib.ts",
       "import s from '@scope/x'\nimport r from 'react'\nimport l from 'lodash'\nimport m from 'moment'\n"
       "import v from 'vue'\nclass A {}\nclass B {}\nclass C {}\nclass D {}\n"
       "function f1() {}\nfunction f2() {}\nconst f3 = () => 1\n",
       "JavaScript module: lib. Classes: A, B, C. Functions: f1, f2, f3, f1, f2. Imports: react, lodash, moment",
       "typescript"},
      {"scoped.js", "import s from '@scope/x'\n", "JavaScript module: scoped", "javascript"},
  };
  // In the lib.ts case the summary names the first three of four classes and the first five
  // entries of the function list, which also holds the method entries made for f1 and f2, so both
  // appear twice. Imports name the first three unscoped packages, skipping "@scope/x", and a file
  // whose only import is scoped gets no Imports part.
  for (const auto& c : cases) {
    const auto r = scan_js(c.file, c.source);
    ASSERT_TRUE(r.has_value()) << c.file;
    EXPECT_EQ(r->summary, c.summary) << c.file;
    EXPECT_EQ(r->language, c.language) << c.file;
    EXPECT_EQ(r->filename, c.file);
  }
}

TEST(ScannerJavaScript, EmptyFileGivesNothingAndScanAllCoversExtensions) {
  // An empty file gives no result at all.
  EXPECT_FALSE(scan_js("empty.js", "").has_value());

  TempDir dir;
  // node_modules/x.js and the .cjs file are not returned, nor is the empty file.
  for (const char* name : {"a.mjs", "b.tsx", "c.ts", "d.jsx", "e.js", "node_modules/x.js", "f.cjs", "g.mts", "h.cts"}) {
    write_file(dir / name, "x\n");
  }
  write_file(dir / "empty.js", "");
  JavaScriptScanner scanner(dir.path());
  EXPECT_EQ(scanner.language(), "javascript");
  Strings paths;
  for (const auto& r : scanner.scan_all()) paths.push_back(r.relative_path);
  // Results come grouped by extension in the order .js, .jsx, .ts, .tsx, .mjs, .mts, .cts, not by
  // file name.
  EXPECT_EQ(paths, (Strings{"e.js", "d.jsx", "c.ts", "b.tsx", "a.mjs", "g.mts", "h.cts"}));
}

// ---- Go ----

TEST(ScannerGo, FunctionsAndMethods) {
  // Arguments are parameter names only, with a method's receiver name first, as "s" then "ctx";
  // "a, b int" gives "a" and "b", and unnamed parameters give their types. A method is named by
  // its receiver type with "*" and type parameters removed, as "List.Push". Parenthesised results
  // keep their inner text, named results included.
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
      // results of any form, type parameters, receivers without a name or with type parameters
      {"func New() *Server {\n}\n", {"function:New"}, {}, "*Server"},
      {"func Bytes() []byte {}\n", {"function:Bytes"}, {}, "[]byte"},
      {"func Now() time.Time {}\n", {"function:Now"}, {}, "time.Time"},
      {"func Watch() <-chan struct{} {}\n", {"function:Watch"}, {}, "<-chan struct{}"},
      {"func Map[K comparable, V any](m map[K]V) []K {}\n", {"function:Map"}, {"m"}, "[]K"},
      {"func Do(fn func(a, b int) error, opts ...interface{}) (n int, err error) {\n}\n",
       {"function:Do"},
       {"fn", "opts"},
       "n int, err error"},
      {"func (Server) Stop() {}\n", {"method:Server.Stop"}, {}, std::nullopt},
      // a function literal returning a function is neither
      {"\tgen := func(n uint64) func(*Writer) {\n\t}\n", {}, {}, std::nullopt},
      {"func (l *List[T]) Push(v T) {}\n", {"method:List.Push"}, {"l", "v"}, std::nullopt},
      {"func (c *Context) AbortWithError(code int, err error) *Error {\n}\n",
       {"method:Context.AbortWithError"},
       {"c", "code", "err"},
       "*Error"},
      // declared without a body (implemented in assembly)
      {"func cputicks() int64\nfunc (m *M) lock()\n", {"function:cputicks", "method:M.lock"}, {}, "int64"},
  };
  // Cases with no symbols stop after the list check, since there is no first symbol to inspect.
  for (const auto& c : cases) {
    const auto r = scan_go("x.go", c.source);
    ASSERT_TRUE(r.has_value()) << c.source;
    EXPECT_EQ(kinds_and_names(*r), c.symbols) << c.source;
    if (r->symbols.empty()) continue;
    // c.args is wrapped in an optional, so a present but empty list is required wherever the case
    // gives {}.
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
  // Functions end on the line of their closing brace, here 8; the types below end one line past
  // theirs.
  EXPECT_EQ(get.line_end, 8);
  EXPECT_EQ(get.complexity_score, 1);  // the declaration head only
  // formatIf's body is empty, so its score of 2 comes from the head alone, where its name is the
  // only text.
  EXPECT_EQ(symbol(*r, "function", "formatIf").complexity_score, 2);

  const auto& item = symbol(*r, "struct", "Item");
  EXPECT_EQ(item.line_start, 9);
  EXPECT_EQ(item.line_end, 16);
  EXPECT_EQ(item.complexity_score, 3);  // field lines only
  EXPECT_FALSE(item.args.has_value());

  const auto& getter = symbol(*r, "interface", "Getter");
  EXPECT_EQ(getter.line_end, 22);
  EXPECT_EQ(getter.complexity_score, 2);  // lines with "(" and ")", not the comment

  const auto& p = symbol(*r, "struct", "P");
  // P's field sits on its declaration line, which is not counted, giving 0; its end is 23, one
  // past its only line.
  EXPECT_EQ(p.line_end, 23);
  EXPECT_EQ(p.complexity_score, 0);
}

// Braces in strings, runes, raw strings and comments, and in the head
// before the body's "{", do not move a function's end.
TEST(ScannerGo, BlockEndsCountCodeBracesOnly) {
  struct Case {
    std::string head, body;
    int line_end;
  };
  const std::vector<Case> cases = {
      {"func F() {", "\ts := \"{\"\n\treturn\n", 4},
      {"func F() {", "\ts := \"a\\\"{\"\n\treturn\n", 4},  // an escaped quote does not end the string
      {"func F() {", "\tr := '}'\n\tq := '\\''\n", 4},
      {"func F() {", "\ts := `{\n\\`\n\treturn\n", 5},  // a raw string runs over lines, without escapes
      {"func F() {", "\t// }\n\t/* {\n\t*/\n", 5},
      {"func F(args ...interface{}) {", "\treturn\n", 3},
      {"func F() map[string]struct{} {", "\treturn nil\n", 3},
  };
  for (const auto& c : cases) {
    const auto r = scan_go("f.go", c.head + "\n" + c.body + "}\n");
    ASSERT_TRUE(r.has_value()) << c.body;
    EXPECT_EQ(symbol(*r, "function", "F").line_end, c.line_end) << c.head << c.body;
  }
}

// Each member of a type group gets its own symbol and line. Structs and interfaces take those
// kinds, the alias "any = interface{}" becomes an interface, and every other form, including
// function types, slices, a generic map and "A int; B = A" on one line, is a plain type. The type
// declared inside f counts; "x.(type)" in the switch does not.
TEST(ScannerGo, TypeDeclarations) {
  const auto r = scan_go("types.go",
                         "type (\n"                                    // 1
                         "\tHandler func(*Context)\n"                  // 2
                         "\tChain   []Handler\n"                       // 3
                         "\tPair[K comparable, V any] struct {\n"      // 4
                         "\t\tKey K\n"                                 // 5
                         "\t\tVal struct{ x int }\n"                   // 6
                         "\t}\n"                                       // 7
                         "\tGetter interface {\n"                      // 8
                         "\t\tGet() int\n"                             // 9
                         "\t}\n"                                       // 10
                         ")\n"                                         // 11
                         "type any = interface{}\n"                    // 12
                         "type Set[T comparable] map[T]struct{}\n"     // 13
                         "type ( A int; B = A )\n"                     // 14
                         "func f() {\n"                                // 15
                         "\ttype local struct{}\n"                     // 16
                         "\tswitch v := x.(type) {\n"                  // 17
                         "\t}\n"                                       // 18
                         "}\n"                                         // 19
                         "type Flag func(string)\n"                    // 20: a function type, then a method
                         "\n"                                          // 21
                         "func (f Flag) String() string { return \"\" }\n");
  ASSERT_TRUE(r.has_value());
  // Exports keep the symbol order but hold only capitalised names: f, local and any are left out.
  EXPECT_EQ(kinds_and_names(*r),
            (Strings{"function:f", "struct:Pair", "struct:local", "interface:Getter", "interface:any", "type:Handler",
                     "type:Chain", "type:Set", "type:A", "type:B", "type:Flag", "method:Flag.String"}));
  const auto& pair = symbol(*r, "struct", "Pair");
  EXPECT_EQ(pair.line_start, 4);
  EXPECT_EQ(pair.line_end, 8);
  EXPECT_EQ(pair.complexity_score, 2);
  const auto& getter = symbol(*r, "interface", "Getter");
  EXPECT_EQ(getter.line_end, 11);
  EXPECT_EQ(getter.complexity_score, 1);
  const auto& handler = symbol(*r, "type", "Handler");
  EXPECT_EQ(handler.line_start, 2);
  // A one-line member of a group starts and ends on its own line.
  EXPECT_EQ(handler.line_end, 2);
  EXPECT_EQ(r->exports, (Strings{"Pair", "Getter", "Handler", "Chain", "Set", "A", "B", "Flag", "Flag.String"}));
  EXPECT_EQ(symbol(*r, "method", "Flag.String").line_end, 22);
}

// Declarations and imports inside line comments, a block comment, a quoted string and a multi-line
// raw string all yield nothing; only Real, outside them, is found.
TEST(ScannerGo, NothingFromCommentsOrStrings) {
  const auto r = scan_go("x.go",
                         "// func Fake() {}\n"
                         "/*\ntype Doc struct {\n}\nimport \"fmt\"\n*/\n"
                         "var s = \"func (x *T) M() {}\"\n"
                         "var raw = `\ntype Raw struct {\n}\nimport \"os\"\n`\n"
                         "// import \"net/http\"\n"
                         "func Real() {}\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(kinds_and_names(*r), Strings{"function:Real"});
  EXPECT_EQ(r->imports, Strings{});
}

TEST(ScannerGo, ImportsAndDependencies) {
  // Each import is reduced to its last path segment, "internal/store/api" to "api", an alias
  // before a path is not part of the name, and the second "fmt" is dropped. Known packages get a
  // description, "Redis client" and "Gin web framework" here, and the rest "Package: " plus the
  // name.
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
  // Exports hold every capitalised name in symbol order, repeats included, so Init appears twice.
  // A method is exported by the case of its own name whatever its receiver: "config.Save" is
  // exported, "Config.load" is not. The literal is split after its escaped bytes because a hex
  // escape would otherwise absorb the hex digits "b" and "e" that follow.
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

// The file name decides first: main.go gives the entry-point wording and a _test.go name gives
// "Test file". Otherwise the package comes from the package clause, or from the file stem when
// there is none, as store.go shows. At most three structs and five functions are named, interfaces
// are listed, and methods are only counted, giving "1 methods" as written.
TEST(ScannerGo, Summaries) {
  struct Case {
    std::string file, source, summary;
  };
  const std::vector<Case> cases = {
      {"main.go", "package main\ntype A struct {}\n", "Main package entry point. Structs: A"},
      {"server_test.go", "package s\n", "Test file"},
      // the package clause names the package, not a comment before it
      {"mainly.go", "// package other does this\npackage m\n", "Go package: m"},
      {"context.go", "package gin\n\nfunc (c *Context) Next() {}\n", "Go package: gin. 1 methods"},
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
  // An empty file yields no result; the scanner serves only ".go".
  EXPECT_FALSE(scan_go("empty.go", "").has_value());
  TempDir dir;
  GoScanner scanner(dir.path());
  EXPECT_EQ(scanner.language(), "go");
  EXPECT_EQ(scanner.extensions(), Strings{".go"});
}

}  // namespace
}  // namespace brivet::scanners

namespace brivet::scanners {
namespace {

// Doc comments directly above a declaration become its docstring; a comment
// separated by a blank line or by code does not.
TEST(DocComments, GoAndJavaScript) {
  const auto go = scan_go("srv/server.go",
                          "package srv\n\n"
                          "// Recovery returns a middleware that recovers from any panics\n"
                          "// and writes a 500 if there was one.\n"
                          "func Recovery() HandlerFunc {\n\treturn nil\n}\n\n"
                          "// A detached comment.\n\n"
                          "func Plain() {}\n"
                          "//go:noinline\n"
                          "// Start runs the server.\n"
                          "func (s *Server) Start() error {\n\treturn nil\n}\n");
  ASSERT_TRUE(go);
  auto doc_of = [](const ScanResult& r, const std::string& name) {
    for (const auto& s : r.symbols) {
      if (s.name == name) return s.docstring.value_or("<none>");
    }
    return std::string("<missing>");
  };
  EXPECT_EQ(doc_of(*go, "Recovery"),
            "Recovery returns a middleware that recovers from any panics\nand writes a 500 if there was one.");
  EXPECT_EQ(doc_of(*go, "Plain"), "<none>");
  EXPECT_EQ(doc_of(*go, "Server.Start"), "Start runs the server.");

  const auto ts = scan_js("src/router.ts",
                          "/**\n * Creates the router.\n *\n * @param routes the routes\n */\n"
                          "export function createRouter(routes) {\n  return routes\n}\n"
                          "/* not a doc comment */\nfunction other() {}\n"
                          "/** Injected. */\n@Injectable()\nclass Service {}\n");
  ASSERT_TRUE(ts);
  EXPECT_EQ(doc_of(*ts, "createRouter"), "Creates the router.");
  EXPECT_EQ(doc_of(*ts, "other"), "<none>");
  EXPECT_EQ(doc_of(*ts, "Service"), "Injected.");
}

}  // namespace
}  // namespace brivet::scanners
