// Python 3.13 tokenizer: turns UTF-8 source ("\n" line ends, no byte order
// mark) into the token stream Python's own tokenizer gives: NEWLINE, INDENT
// and DEDENT from the line structure, names with keywords told apart,
// numbers, strings, and f-strings split into start, replacement fields and
// end. Tokens are offsets into the source; the vector is the only allocation.
// Refuses (returns false) what Python's tokenizer refuses.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace brivet::python {

enum class Tok : std::uint8_t {
  end, newline, indent, dedent, name, number, string, fstring_start, fstring_end,
  // keywords
  kw_false, kw_none, kw_true, kw_and, kw_as, kw_assert, kw_async, kw_await, kw_break, kw_class,
  kw_continue, kw_def, kw_del, kw_elif, kw_else, kw_except, kw_finally, kw_for, kw_from, kw_global,
  kw_if, kw_import, kw_in, kw_is, kw_lambda, kw_nonlocal, kw_not, kw_or, kw_pass, kw_raise,
  kw_return, kw_try, kw_while, kw_with, kw_yield,
  // operators and delimiters
  lpar, rpar, lsqb, rsqb, lbrace, rbrace, colon, comma, semi, plus, minus, star, slash, vbar, amper,
  less, greater, equal, dot, percent, eqequal, notequal, lessequal, greaterequal, tilde, circumflex,
  leftshift, rightshift, doublestar, doubleslash, at, rarrow, ellipsis, colonequal, exclamation,
  // augmented assignment operators: plusequal .. doublestarequal, kept together
  plusequal, minusequal, starequal, slashequal, percentequal, amperequal, vbarequal,
  circumflexequal, leftshiftequal, rightshiftequal, doublestarequal, doubleslashequal, atequal,
};

// Flags of a string token.
enum : std::uint8_t { kStrBytes = 1, kStrRaw = 2 };

struct Token {
  std::uint32_t begin = 0;  // byte offsets into the source
  std::uint32_t end = 0;
  std::uint32_t line = 0;   // 1-based line of the first byte
  Tok kind = Tok::end;
  std::uint8_t flags = 0;
};

// Fills `out` (cleared first) and returns true, or returns false when the
// source is not valid Python at the token level. The last token is Tok::end.
bool tokenize(std::string_view source, std::vector<Token>& out);

}  // namespace brivet::python
