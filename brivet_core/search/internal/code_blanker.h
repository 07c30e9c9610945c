// Internal to the references index: blanking a language's comments and
// the insides of its strings, as one row of comment_lexers.cpp's table
// describes them (a Syntax). Line breaks stay, so every line keeps its
// number and every byte its offset. Forms left open run to the text's end
// (or, for one-line strings, the line's end). Pure; never throws but
// std::bad_alloc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brivet::search::internal {

// How one kind of quote reads.
enum class Quote : std::uint8_t {
  none,          // not a quote in this language
  escaped,       // backslash escapes
  doubled,       // '' (or "") inside stands for one
  raw,           // no escapes
  char_literal,  // 'x' or '\n' when it closes at once; otherwise code
                 // (Rust lifetimes, OCaml type variables, attributes)
};

struct Block {
  std::string_view open, close;
  bool nests = false;
  bool whole_line = false;  // open and close stand alone on their lines
};

enum class Heredoc : std::uint8_t { none, shell, ruby, perl, php };

// Code inside a "..." string: from "#{" to its "}", from "\(" (Swift) to its ")".
struct Interpolation {
  std::string_view open;
  char close;
};

// String and comment forms beyond the plain ones, one bit each.
enum Feature : std::uint32_t {
  kTripleQuotes = 1u << 0,     // """...""" (and ''' where ' quotes strings)
  kRustRaw = 1u << 1,          // r"...", r#"..."#, br"..."
  kCppRaw = 1u << 2,           // R"delim(...)delim"
  kVerbatim = 1u << 3,         // C# @"..." ("" inside), $@"..."
  kSwiftRaw = 1u << 4,         // #"..."#
  kBacktickRaw = 1u << 5,      // `...` (D)
  kLuaLong = 1u << 6,          // [[...]], [==[...]==], --[[...]]
  kOcamlQuoted = 1u << 7,      // {|...|}, {id|...|id}
  kPod = 1u << 8,              // =head1 ... =cut at line starts
  kDataEnd = 1u << 9,          // a line __END__ (or __DATA__) ends the code
  kHashWordStart = 1u << 10,   // # opens a comment only where a word starts
  kBackslashEscape = 1u << 11, // \" outside strings is one character
  kDollarChar = 1u << 12,      // $x is a character (Erlang)
  kStarColumnOne = 1u << 13,   // * in column 1 makes a comment line (Fortran)
  kHaskellDashes = 1u << 14,   // -- followed by a symbol is an operator
  kQuoteLineStart = 1u << 15,  // " first on a line opens a comment (Vim)
  kCobolFixed = 1u << 16,      // sequence area, column-7 comments, columns 73+
  kTranspose = 1u << 17,       // ' after a value is an operator (MATLAB)
  kHashAttribute = 1u << 18,   // #[ is an attribute, not a comment (PHP)
  kDollarSpecial = 1u << 19,   // $' $" $; ... are variables (Ruby, Perl)
  kQuestionChar = 1u << 20,    // ?" ?' are characters (Ruby)
  kSlashRegex = 1u << 21,      // /.../ where a value starts; Perl's m/ qr/ s/ tr/ y/
};

struct Syntax {
  std::vector<std::string_view> line_comments;
  std::vector<Block> blocks;
  Quote dq = Quote::escaped;  // "..."
  Quote sq = Quote::none;     // '...'
  bool multiline = false;     // strings run past line ends
  Heredoc heredoc = Heredoc::none;
  std::vector<Interpolation> interpolations;
  bool interpolation_after_dollar = false;  // only in $"..." (C#)
  bool dollar_names = false;                 // "$name" in a "..." string is code
  std::uint32_t features = 0;
};

// The text with `syntax`'s comments and string insides blanked.
std::string blank_code(std::string_view text, const Syntax& syntax);

}  // namespace brivet::search::internal
