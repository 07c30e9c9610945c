// What the regex-based scanners match against: the source text with its
// comments and the insides of its literals blanked out, so that a declaration
// shown in a doc comment or a brace inside a string is not taken for code; and
// the bracket sub-patterns their expressions share.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "util/regex.h"

namespace brivet::scanners {

enum class CodeSyntax {
  // "//" and "/* */" comments; '...', "..." and `...` strings (the code of a
  // template's ${...} stays); regular-expression literals.
  javascript,
  // "//" and "/* */" comments; "..." strings, `...` raw strings, '.' runes.
  go,
};

// The text with every byte of a comment, and every byte between a literal's
// delimiters, replaced by a space. Line breaks stay and the delimiters of
// strings and regular expressions stay, so offsets, line numbers and the
// place of each literal are those of the original. A quoted string or
// regular expression left open ends at its line's end.
std::string blank_non_code(std::string_view text, CodeSyntax syntax);

// Group `g` of a match over blanked code, read from the original text (a
// string's contents); `base` is where the match's subject starts in it.
std::string_view original_group(std::string_view original, const RegexMatch& m, std::size_t g,
                                 std::size_t base = 0);

// The pattern made of `pieces` joined, followed by a block of named groups
// it can call for balanced brackets (no groups come before its own):
//   (?&par) ( ... )   (?&brk) [ ... ]   (?&brc) { ... }
//   (?&ang) < ... >   type arguments; "=>" inside does not close them
//   (?&plist)         what stands between a "(" and its ")"
std::string with_bracket_groups(std::initializer_list<std::string_view> pieces);

// Where `c` first stands in `text` outside brackets ((), [], {}, and <> when
// `angles`, where "=>" closes nothing); npos when nowhere.
std::size_t find_top_level(std::string_view text, char c, bool angles);

// `text` cut at each `separator` that stands outside brackets, as above.
std::vector<std::string_view> split_top_level(std::string_view text, char separator, bool angles);

}  // namespace brivet::scanners
