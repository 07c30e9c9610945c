// The Python 3.13 tokenizer and recognizer behind parse_module: which small
// sources Python's parser refuses (each case checked against CPython 3.13's
// ast.parse), what newer syntax yields, and the nesting caps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brivet_core/index/python_syntax.h"

namespace brivet {
namespace {

using python::parse_module;

struct Case {
  const char* source;
  bool error;
};

// Runs every case with EXPECT rather than ASSERT, so one mismatch does not stop the rest, and the
// streamed source names the failing case in the report.
void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(parse_module(c.source).syntax_error, c.error) << c.source;
}

// Lexical and layout rules: Python 2 leftovers, malformed numbers and escapes, stray characters,
// unbalanced brackets and inconsistent tab and space indentation must fail. Near misses that
// Python 3 accepts must pass, such as 09.5 as a float, a backslash inside a comment, and a last
// line with no newline.
TEST(PythonRecognizer, PythonTwoAndTokenErrors) {
  expect_cases({
      {"print 'x'\n", true}, {"exec 'x'\n", true}, {"x = `a`\n", true}, {"a <> b\n", true},
      {"try: pass\nexcept E, e: pass\n", true}, {"raise E, 'm'\n", true}, {"x = 0777\n", true},
      {"x = 10L\n", true}, {"x = ur'x'\n", true}, {"def f((a, b)): pass\n", true},
      {"x = 1_\n", true}, {"x = 1__0\n", true}, {"x = 0_7\n", true}, {"x = 0b12\n", true}, {"x = 0o8\n", true},
      {"x = 1e\n", true}, {"x = 1.real\n", true}, {"x = $\n", true}, {"a ! b\n", true},
      {"x = '\\x4'\n", true}, {"x = '\\u12'\n", true}, {"x = b'\\x4'\n", true}, {"x = b'\xC3\xA9'\n", true},
      {"x = '\\N{DASH'\n", true}, {"x = 'a' b'b'\n", true}, {"x = f'{x}' b''\n", true},
      {"x = (1\n+1\n", true}, {"x = (]\n", true}, {"x = 1 \\ +1\n", true}, {"x = 'abc\n", true},
      {"if x:\n\tpass\n        pass\n", true}, {"if x:\n  \tpass\n\t  pass\n", true},
      {"  x = 1\n", true}, {"if 1:\n  x\n y\n", true}, {"if x:\npass\n", true},
      {"x = \xE2\x82\xAC\n", true},  // a currency sign is no identifier
      // Identifier characters: some only continue a name; subscript digits are none.
      {"\xC2\xB7x = 1\n", true}, {"\xD9\xA1 = 1\n", true}, {"x\xE2\x82\x81 = 1\n", true},
      {"x\xD9\xA1 = x\xC2\xB7 = x\xE2\x80\x8C = \xE2\x84\x98 = \xEF\xBC\xA1 = 1\n", false},
      // Valid in Python 3.
      {"print >> f, x\n", false}, {"x = 00 + 0_0 + 0x_1f + 1e5j + .5j + 1_000.000_1e1_0 + 09.5\n", false},
      {"x = 1if 1else 2\n", false}, {"x = 1 .real\n", false}, {"u'x'\nRb'x' bR'x'\nF'x'\n", false},
      {"\xC3\xA9t\xC3\xA9 = r'\\x4' + b'\\u12'\n", false}, {"x = '\\8' '\\q'\n", false},
      {"if x:\n\tpass\n\tpass\n", false}, {"x = 1 # c \\\n", false}, {"x = 1;\nif 1: pass; pass\n", false},
      // A backslash in the indentation: the first one's column counts, unless it is 0.
      {"if x:\n\\\n    y = 1\n", false}, {"\\\n    pass\n", true}, {"if x:\n  \\\n      y\n  z\n", false},
      {"\fx = 1\n", false}, {"x = (1,\n# c\n  2)\n", false}, {"x = 1", false},
  });
}

// Errors the tokenizer alone cannot catch: bad assignment, deletion and walrus targets, argument
// and parameter ordering, starred items in the wrong place, and malformed statements. Module-level
// return, yield, await, nonlocal and break are accepted, as ast.parse accepts them, so the
// recognizer checks shape rather than context.
TEST(PythonRecognizer, GrammarErrors) {
  expect_cases({
      // Targets.
      {"f() = 1\n", true}, {"a + 1 = 2\n", true}, {"del f()\n", true}, {"del *a\n", true},
      {"del (a + b)\n", true}, {"for f() in z: pass\n", true}, {"with a as f(): pass\n", true},
      {"[x for x in y] = 1\n", true}, {"(yield) = 1\n", true}, {"a if b else c = 1\n", true},
      {"a, b += 1\n", true}, {"f() += 1\n", true}, {"(a, b): int\n", true}, {"x: int, y\n", true},
      {"x := 1\n", true}, {"(a.b := 1)\n", true}, {"None = 1\n", true},
      {"*a = b\n*a, *b = c\nx = *a\n() = x\n[] = x\ndel ()\n(a) += 1\n(a): int = 1\n", false},
      {"del a, (b, c), [d], e[0], f.g\nfor x, *y in z: pass\nwith a as (b, c), d as e[0]: pass\n", false},
      // Arguments and parameters.
      {"f(**k, *a)\n", true}, {"f(a=1, b)\n", true}, {"f(b=1, *a, c)\n", true}, {"f(**a, b)\n", true},
      {"f(x for x in y, 1)\n", true}, {"f(x for x in y,)\n", true}, {"f(a.b=1)\n", true}, {"f(*a=1)\n", true},
      {"def f(a=1, b): pass\n", true}, {"lambda a=1, b: 0\n", true}, {"def f(*): pass\n", true},
      {"def f(*, **k): pass\n", true}, {"def f(*a, *b): pass\n", true}, {"def f(**k, a): pass\n", true},
      {"def f(a, /, b, /): pass\n", true}, {"def f(/, a): pass\n", true}, {"def f(*a=1): pass\n", true},
      {"f(**a, b=1)\nf(*a, b)\nf(b=1, *a)\nf(x := 1)\nf(x for x in y)\n", false},
      {"def f(a, a, /, b=1, *c: *Ts, d, e=2, **g, ): pass\nlambda *a, **k: 0\ndef f(a=1, /, b=2, *, c): pass\n",
       false},
      // Displays and expressions.
      {"(*a)\n", true}, {"(**a)\n", true}, {"[*a for a in b]\n", true}, {"{**a for a in b}\n", true},
      {"a[*b:c]\n", true}, {"a[]\n", true}, {"x = a if b\n", true}, {"x = [i for i in 1, 2]\n", true},
      {"x = a not b\n", true}, {"x = await -a\n", true}, {"x = yield from\n", true}, {"x = yield = 1\n", true},
      {"{a := 1: 2}\n", true}, {"x = 1,,\n", true}, {"x = 1;;\n", true},
      {"a[*b]\na[b:=1]\n{a := 1}\n(x := 1)\nx = [i async for i in a if b if c for j in d]\nx = a[1:2, ::3, ...]\n"
       "x = {a: b, **c}\nx = {a, *b}\nx = -await a\nx = a ** -b\nx = not a is not b not in c\nx = lambda: (yield)\n"
       "a @= b\nreturn 1\nyield\nawait x\nnonlocal x\nbreak\n",
       false},
      // Statements.
      {"try: pass\n", true}, {"try: pass\nexcept* E: pass\nexcept F: pass\n", true},
      {"try: pass\nexcept*: pass\n", true}, {"if 1: if 2: pass\n", true}, {"async x = 1\n", true},
      {"raise from F\n", true}, {"from x import a, b,\n", true}, {"from x import (*)\n", true},
      {"import a as b.c\n", true}, {"import .a\n", true}, {"@\ndef f(): pass\n", true},
      {"@x\nx = 1\n", true}, {"with (a as b) as c: pass\n", true}, {"class C(x for x in y): pass\n", true},
      {"try: pass\nexcept: pass\nexcept E: pass\n", false},
      {"with (a as b, c as d,): pass\nwith (a, b) as c: pass\nwith (yield x): pass\n", false},
      {"from x import (a, b,)\nfrom .. import a\nfrom . a import b\nfrom ...a import *\n", false},
      {"@x[0].y\n@x := 1\n@a if b else c\n@lambda f: f\ndef f(): pass\n", false},
  });
}

// Type and match are soft keywords, so each group of their errors sits beside lines where the same
// words act as plain names, such as type = 1 and match(x).
TEST(PythonRecognizer, NewerSyntax) {
  // Format specs may nest fields two deep, as in f'{x:{y:{z}}}', and one more level is refused
  // further down.
  expect_cases({
      // Type parameters and the type statement (3.12, defaults 3.13).
      {"type X = int\ntype X[T: int = str, *Ts, **P] = list[T]\ntype = 1\ntype(x)\n", false},
      {"def f[T, *Ts, **P](): pass\nclass C[T=int, U](B): pass\n", false},
      {"def f[](): pass\n", true}, {"class C[*Ts: int]: pass\n", true},
      // f-strings (3.12): nested quotes, nesting, specs, debugging, conversions.
      {"f'{x!r:>{w}}' f'{f'{x}'}' f'{x=}' f'{x=!r:>{w}}' f'{x:{y:{z}}}' f'{{}}' f'{x:=10}' f'{x:a{{b}}c}'\n", false},
      {"f'{a['b']}' f'{*a,}' f'{yield}' f'{(lambda x: 1)}' f'\\{6}' rf'\\{6}' fr'\\x4'\n", false},
      {"f'{x\n}'\nf'''{x # c\n}'''\nf'{x:\n}'\nf'{x !r}'\n", false},
      {"f'{}'\n", true}, {"f'{x!}'\n", true}, {"f'{x!z}'\n", true}, {"f'{x! r}'\n", true},
      {"f'a}b'\n", true}, {"f'{x:}}'\n", true}, {"f'{lambda x: 1}'\n", true}, {"f'{x!r=}'\n", true},
      {"f'{x:{y:{z:{w}}}}'\n", true}, {"f'{\"\n\"}'\n", true}, {"f'\\x4'\n", true}, {"f'{x'\n", true},
      // match statements; match, case and _ stay names elsewhere.
      {"match x:\n  case 1 | 2: pass\n  case [a, *_, b] | (a, b) | {1: a, **r}: pass\n"
       "  case -1-2j | 1+2j | 'a' 'b' | b'a' | f'x' | None: pass\n  case a.b(c, d=1) as e if e > 1: pass\n"
       "  case {a.b: 1}: pass\n  case a, *b: pass\n  case _: pass\n",
       false},
      {"match = case = _ = 1\nmatch(x)\nmatch[x]: int = 1\nmatch *a, b:\n  case 1: pass\n", false},
      {"match x:\n  case 1+2: pass\n", true}, {"match x:\n  case A(d=1, c): pass\n", true},
      {"match x:\n  case {**r, 1: a}: pass\n", true}, {"match x:\n  case x as _: pass\n", true},
      {"match x:\n  case -a: pass\n", true}, {"match x:\n  case {a: 1}: pass\n", true},
      {"match x:\n  x = 1\n", true}, {"match x:\n  case (*a): pass\n", true},
  });
}

// Checks what parse_module records, not only whether it fails, on one source that mixes type
// parameters, decorators, match and nested f-strings.
TEST(PythonRecognizer, RecordsOfNewerSyntax) {
  const auto parsed = parse_module(R"(type Alias[T] = list[T]
@(lambda f: f)
@a.b[0].c
def first[T: int](a: T, /, b: T = 1, *, c) -> T:
    match a:
        case {"k": [x, *_]} if x and b:
            def in_case(): pass
    return f"{a!r:>{b}} {f'{c}'}"
class Box[T](Base, metaclass=M):
    f"not a docstring"
    def m(self): ...
)");
  // The checks below index into definitions, so a failed parse ends the test here.
  ASSERT_FALSE(parsed.syntax_error);
  // Four definitions: first, Box, m and in_case. The nested in_case is listed last, after the
  // later top-level class and its method.
  ASSERT_EQ(parsed.definitions.size(), 4u);
  const auto& f = parsed.definitions[0];
  EXPECT_EQ(f.name, "first");
  EXPECT_EQ(f.line_start, 4);
  EXPECT_EQ(f.line_end, 8);
  // a sits before / and c after *, so b is the only name expected in positional_args.
  EXPECT_EQ(f.positional_args, (std::vector<std::string>{"b"}));
  ASSERT_EQ(f.decorators.size(), 2u);
  // A parenthesized lambda decorator is classed other, while a.b[0].c is attribute and records its
  // last name, c.
  EXPECT_EQ(f.decorators[0].form, python::DecoratorForm::other);
  EXPECT_EQ(f.decorators[1].form, python::DecoratorForm::attribute);
  EXPECT_EQ(f.decorators[1].name, "c");
  // The one and in the case guard, x and b.
  EXPECT_EQ(f.branches.boolean_operators, 1);
  EXPECT_EQ(parsed.definitions[1].name, "Box");
  // An f-string as the first statement of a class is not taken as a docstring.
  EXPECT_FALSE(parsed.definitions[1].docstring.has_value());
  // Counts m, the one def directly in the class body.
  EXPECT_EQ(parsed.definitions[1].direct_methods, 1);
  EXPECT_EQ(parsed.definitions[2].name, "m");
  EXPECT_EQ(parsed.definitions[3].name, "in_case");  // def, match, case, body: three levels down
  EXPECT_EQ(parsed.definitions[3].level, 4);
  // parent is an index into definitions, and 0 is first.
  EXPECT_EQ(parsed.definitions[3].parent, 0);
}

TEST(PythonRecognizer, EndLinesAndDocstringForms) {
  const auto parsed = parse_module(
      "def a():\n    x = '''one\ntwo'''  # c\n\n# tail\n"
      "def b(): return f'''{\n1}'''\n"
      "def c():\n    ('par' 'ts')\n"
      "def d():\n    'x'.strip()\n"
      "def e():\n    'doc'; y = 1\n");
  ASSERT_EQ(parsed.definitions.size(), 5u);
  // Trailing blank and comment-only lines do not extend the end, but the last line of the
  // multi-line string does.
  EXPECT_EQ(parsed.definitions[0].line_end, 3);
  EXPECT_EQ(parsed.definitions[1].line_end, 7);
  // Adjacent literals in parentheses form one docstring, joined as parts.
  EXPECT_EQ(parsed.definitions[2].docstring, "parts");
  // A string that only begins a call expression is no docstring.
  EXPECT_FALSE(parsed.definitions[3].docstring.has_value());
  // A string statement still counts as a docstring when more statements follow it after a
  // semicolon.
  EXPECT_EQ(parsed.definitions[4].docstring, "doc");
}

TEST(PythonRecognizer, NestingAndSizeCaps) {
  // n opening then n closing parentheses, so 200 is the deepest bracket nesting accepted and 201
  // is refused.
  auto nested = [](int n) { return std::string(n, '(') + std::string(n, ')') + "\n"; };
  EXPECT_FALSE(parse_module(nested(200)).syntax_error);
  EXPECT_TRUE(parse_module(nested(201)).syntax_error);
  auto indented = [](int n) {
    std::string s;
    // Line i holds i spaces and an if, so n ifs open n indentation levels with pass at column n:
    // 99 levels pass and 100 fail.
    for (int i = 0; i < n; ++i) s += std::string(i, ' ') + "if x:\n";
    return s + std::string(n, ' ') + "pass\n";
  };
  EXPECT_FALSE(parse_module(indented(99)).syntax_error);
  EXPECT_TRUE(parse_module(indented(100)).syntax_error);
  // Long chains are loops, not recursion; deep recursion is refused.
  std::string chain = "x = a";
  // 50000 repeats of attribute, call, subscript, binary and unary steps on one expression level,
  // which must parse without growing the stack per step.
  for (int i = 0; i < 50000; ++i) chain += ".b(1)[2] + -c";
  EXPECT_FALSE(parse_module(chain + "\n").syntax_error);
  std::string lambdas;
  // Each lambda's body is the next lambda, so 100000 of them nest that deep and must be reported
  // as a syntax error.
  for (int i = 0; i < 100000; ++i) lambdas += "lambda:";
  EXPECT_TRUE(parse_module(lambdas + "1\n").syntax_error);
  // 4300 decimal digits are allowed, and the cap does not apply to the 5000-digit hex literal.
  EXPECT_FALSE(parse_module("x = " + std::string(4300, '7') + " + 0x" + std::string(5000, 'f') + "\n").syntax_error);
  EXPECT_TRUE(parse_module("x = " + std::string(4301, '7') + "\n").syntax_error);  // Python's digit limit
  std::string fstrings;
  // 200 f-string openings, never closed, each inside the previous one's field. Whichever check
  // trips first, the result must be a syntax error.
  for (int i = 0; i < 200; ++i) fstrings += "f'{";
  EXPECT_TRUE(parse_module(fstrings).syntax_error);
}

}  // namespace
}  // namespace brivet
