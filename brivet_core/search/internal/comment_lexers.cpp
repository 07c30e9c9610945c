#include "brivet_core/search/internal/comment_lexers.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace brivet::search::internal {
namespace {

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

// Code inside a "..." string: from "#{" to its "}", from "\\(" (Swift) to its ")".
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

enum class Calls : std::uint8_t {
  paren,    // name (
  lisp,     // (name ...) too
  command,  // a name where a command starts (shell, Tcl, PowerShell) too
};

// What names are made of and what tells calls and definitions.
struct Names {
  std::string_view start_extra = "";  // besides ASCII letters and '_'
  std::string_view inner_extra = "";  // besides those and digits
  std::string_view suffixes = "";     // may end a name when no '=' follows
  std::string_view separators = "";   // qualify the next name, besides . -> ::
  bool non_ascii = true;              // bytes >= 0x80 belong to names
  bool dash_joins = false;            // Get-Item: '-' between a name and a letter
  bool fold_case = false;             // keywords in any case
  bool open_paren_keeps_word = false; // (define (name ...)): "(" keeps the defining word
  char prefix = 0;                    // only names right after it count (TeX)
  Calls calls = Calls::paren;
  std::vector<std::string_view> call_words;  // lower case: the next name is called
  std::vector<std::string_view> defining;    // lower case, besides the shared ones
};

struct Family {
  Syntax syntax;
  Names names;
};

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_word(char c) { return ascii_alpha(c) || ascii_digit(c) || c == '_'; }
bool contains(std::string_view set, char c) { return c != '\0' && set.find(c) != std::string_view::npos; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_word(std::string_view word, std::string_view keyword, bool fold_case) {
  if (word.size() != keyword.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if ((fold_case ? lower(word[k]) : word[k]) != keyword[k]) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------------------
// Blanking comments and strings.

class Blanker {
 public:
  Blanker(std::string_view text, const Syntax& syntax) : in_(text), out_(text), s_(syntax) {}

  std::string run() {
    while (i_ < in_.size()) {
      if ((i_ == 0 || in_[i_ - 1] == '\n') && line_start()) continue;
      step();
    }
    return std::move(out_);
  }

 private:
  bool has(std::uint32_t feature) const { return (s_.features & feature) != 0; }
  char at(std::size_t k) const { return k < in_.size() ? in_[k] : '\0'; }
  bool starts(std::size_t k, std::string_view s) const { return in_.compare(k, s.size(), s) == 0; }
  std::size_t line_end(std::size_t k) const {
    const std::size_t e = in_.find('\n', k);
    return e == std::string_view::npos ? in_.size() : e;
  }
  std::size_t next_line(std::size_t k) const {
    const std::size_t e = line_end(k);
    return e < in_.size() ? e + 1 : e;
  }
  void blank(std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to && k < out_.size(); ++k) {
      if (out_[k] != '\n') out_[k] = ' ';
    }
  }
  // Blanks from `from` through the end of the line that starts at or
  // after `k` and whose trimmed text `ends(line)` accepts; to the text's
  // end when no line does. Moves i_ past it.
  template <typename Ends>
  void blank_lines_until(std::size_t from, std::size_t k, Ends ends) {
    while (k < in_.size()) {
      const std::size_t e = line_end(k);
      const bool last = ends(trim(in_.substr(k, e - k)));
      k = e < in_.size() ? e + 1 : e;
      if (last) break;
    }
    blank(from, k);
    i_ = k;
  }

  // Forms that start at a line's start. True when it moved i_.
  bool line_start() {
    const std::size_t e = line_end(i_);
    const std::string_view line = in_.substr(i_, e - i_);
    const std::string_view trimmed = trim(line);
    if (!heredocs_.empty()) {
      std::size_t k = i_;
      for (const std::string_view term : heredocs_) {
        const bool php = s_.heredoc == Heredoc::php;
        const std::size_t from = k;
        i_ = k;
        blank_lines_until(from, k, [&](std::string_view l) {
          if (!php) return l == term;
          return l.substr(0, term.size()) == term && (l.size() == term.size() || !ascii_word(l[term.size()]));
        });
        k = i_;
      }
      heredocs_.clear();
      return true;
    }
    if (has(kDataEnd) && (trimmed == "__END__" || (has(kPod) && trimmed == "__DATA__"))) {
      blank(i_, in_.size());
      i_ = in_.size();
      return true;
    }
    if (has(kPod) && line.size() > 1 && line[0] == '=' && ascii_alpha(line[1])) {
      blank_lines_until(i_, i_, [](std::string_view l) { return l.substr(0, 4) == "=cut"; });
      return true;
    }
    for (const Block& b : s_.blocks) {
      if (b.whole_line && trimmed.substr(0, b.open.size()) == b.open &&
          (trimmed.size() == b.open.size() || trimmed[b.open.size()] == ' ' || trimmed[b.open.size()] == '\t')) {
        blank_lines_until(i_, next_line(i_), [&](std::string_view l) { return l.substr(0, b.close.size()) == b.close; });
        return true;
      }
    }
    if ((has(kStarColumnOne) && !line.empty() && line[0] == '*') ||
        (has(kQuoteLineStart) && !trimmed.empty() && trimmed[0] == '"')) {
      blank(i_, e);
      i_ = e;
      return true;
    }
    return false;
  }

  void block(const Block& b) {
    int depth = 1;
    std::size_t k = i_ + b.open.size();
    while (k < in_.size()) {
      if (b.nests && starts(k, b.open)) {
        ++depth;
        k += b.open.size();
      } else if (starts(k, b.close)) {
        k += b.close.size();
        if (--depth == 0) break;
      } else {
        ++k;
      }
    }
    k = std::min(k, in_.size());
    blank(i_, k);
    i_ = k;
  }

  // A literal whose inside starts at `inside` and runs to `close`: blanks
  // the inside and moves past the close (to the end when it never closes).
  void until(std::size_t inside, std::string_view close) {
    const std::size_t end = in_.find(close, inside);
    if (end == std::string_view::npos) {
      blank(inside, in_.size());
      i_ = in_.size();
      return;
    }
    blank(inside, end);
    i_ = end + close.size();
  }

  // A quoted string from the quote at i_; "..." strings of a language with
  // interpolation stop at an interpolation, whose code is lexed as code.
  void quoted(Quote mode) {
    const char q = in_[i_];
    const bool interpolates = q == '"' && (!s_.interpolations.empty() || s_.dollar_names) &&
                              (!s_.interpolation_after_dollar || (i_ > 0 && in_[i_ - 1] == '$'));
    string_from(q, mode, i_ + 1, interpolates);
  }

  // The rest of a string whose inside goes on at `from`.
  void string_from(char q, Quote mode, std::size_t from, bool interpolates) {
    std::size_t k = from;
    while (k < in_.size()) {
      const char c = in_[k];
      if (interpolates) {
        const Interpolation* open = nullptr;
        for (const Interpolation& ip : s_.interpolations) {
          if (starts(k, ip.open)) open = &ip;
        }
        if (open && open->open == "{" && at(k + 1) == '{') {  // {{ stands for a brace
          k += 2;
          continue;
        }
        if (open) {
          // A "(" stays: a shell command starts after "$(".
          blank(from, k + open->open.size() - (open->open.back() == '(' ? 1 : 0));
          frames_.push_back({q, mode, open->open.back(), open->close, 0});
          i_ = k + open->open.size();
          return;
        }
      }
      if (interpolates && s_.dollar_names && c == '$' && (ascii_alpha(at(k + 1)) || at(k + 1) == '_')) {
        // "$name": the name stays, as code.
        blank(from, k + 1);
        k += 1;
        while (k < in_.size() && ascii_word(in_[k])) ++k;
        from = k;
        continue;
      }
      if (mode == Quote::escaped && c == '\\') {
        k += 2;
      } else if (c == q) {
        if (mode == Quote::doubled && at(k + 1) == q) {
          k += 2;
          continue;
        }
        blank(from, k);
        i_ = k + 1;
        return;
      } else if (c == '\n' && !s_.multiline) {
        break;
      } else {
        ++k;
      }
    }
    k = std::min(k, in_.size());
    blank(from, k);
    i_ = k;
  }

  // In the code of an interpolation: brackets counted; its closing bracket
  // goes back to the string. True when it did.
  bool interpolation_step(char c) {
    Frame& f = frames_.back();
    if (c == f.open) {
      ++f.depth;
    } else if (c == f.close) {
      if (f.depth == 0) {
        const Frame done = f;
        frames_.pop_back();
        blank(i_, i_ + 1);
        string_from(done.quote, done.mode, i_ + 1, true);
        return true;
      }
      --f.depth;
    }
    return false;
  }

  // A C# verbatim string from its quote at `quote_at`: "" inside, any lines.
  void verbatim(std::size_t quote_at) {
    std::size_t k = quote_at + 1;
    while (k < in_.size() && !(in_[k] == '"' && at(k + 1) != '"')) k += in_[k] == '"' ? 2 : 1;
    k = std::min(k, in_.size());
    blank(quote_at + 1, k);
    i_ = std::min(k + 1, in_.size());
  }

  // 'x', '\n', '\u{1F600}' as a character; otherwise the quote is code.
  void char_literal() {
    const char before = i_ > 0 ? in_[i_ - 1] : '\0';
    if (ascii_word(before) || before == ')' || before == ']' || before == '}' ||
        static_cast<unsigned char>(before) >= 0x80) {
      ++i_;
      return;
    }
    std::size_t close = std::string_view::npos;
    const char c = at(i_ + 1);
    if (c == '\\') {
      for (std::size_t k = i_ + 3; k < std::min(in_.size(), i_ + 14) && in_[k] != '\n'; ++k) {
        if (in_[k] == '\'') {
          close = k;
          break;
        }
      }
    } else if (c != '\n' && c != '\'' && c != '\0') {
      const auto u = static_cast<unsigned char>(c);
      const std::size_t len = u < 0x80 ? 1 : u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : 2;
      if (at(i_ + 1 + len) == '\'') close = i_ + 1 + len;
    }
    if (close == std::string_view::npos) {
      ++i_;
      return;
    }
    blank(i_ + 1, close);
    i_ = close + 1;
  }

  // [[ or [=*[ at k: the number of '=', or -1.
  int long_bracket(std::size_t k) const {
    if (at(k) != '[') return -1;
    std::size_t e = k + 1;
    while (at(e) == '=') ++e;
    return at(e) == '[' ? static_cast<int>(e - k - 1) : -1;
  }

  void lua_long(std::size_t from, std::size_t bracket) {
    const int level = long_bracket(bracket);
    const std::string close = "]" + std::string(static_cast<std::size_t>(level), '=') + "]";
    const std::size_t inside = bracket + 2 + static_cast<std::size_t>(level);
    const std::size_t end = in_.find(close, inside);
    const std::size_t stop = end == std::string_view::npos ? in_.size() : end + close.size();
    // A comment is blanked whole; a string keeps its brackets.
    if (from < bracket) {
      blank(from, stop);
    } else {
      blank(inside, end == std::string_view::npos ? in_.size() : end);
    }
    i_ = stop;
  }

  // A regular expression at the "/" at i_, where one may stand: after an
  // operator, an opening bracket, a line's start or a keyword; Perl's
  // s/a/b/, tr/a/b/ and y/a/b/ have two parts. False (nothing done) where
  // the "/" divides, or no "/" closes it on its line.
  bool slash_regex() {
    std::size_t k = i_;
    while (k > 0 && (in_[k - 1] == ' ' || in_[k - 1] == '\t')) --k;
    int parts = 1;
    if (k > 0 && in_[k - 1] != '\n') {
      const char p = in_[k - 1];
      if (ascii_word(p)) {
        std::size_t b = k - 1;
        while (b > 0 && ascii_word(in_[b - 1])) --b;
        const std::string_view word = in_.substr(b, k - b);
        static const std::unordered_set<std::string_view> before_regex = {
            "if", "elsif", "unless", "when", "while", "until", "and", "or", "not", "return", "split", "grep"};
        if (k == i_ && (word == "s" || word == "tr" || word == "y")) {
          parts = 2;
        } else if (!(k == i_ && (word == "m" || word == "qr")) && before_regex.count(word) == 0) {
          return false;
        }
      } else if (!contains("(,=~!&|;{[?:+-*%<>", p)) {
        return false;
      }
    }
    std::size_t e = i_ + 1;
    for (int part = 0; part < parts; ++part) {
      bool in_class = false;
      for (;; ++e) {
        if (e >= in_.size() || in_[e] == '\n') return false;
        const char c = in_[e];
        if (c == '\\') {
          ++e;
        } else if (in_class) {
          in_class = c != ']';
        } else if (c == '[') {
          in_class = true;
        } else if (c == '/') {
          break;
        }
      }
      if (part + 1 < parts) ++e;
    }
    blank(i_ + 1, e);
    i_ = e + 1;
    return true;
  }

  // A heredoc opener at i_ ("<<"): records its terminator and moves past.
  bool heredoc() {
    std::size_t k = i_ + 2;
    switch (s_.heredoc) {
      case Heredoc::none:
        return false;
      case Heredoc::php:
        if (at(k) != '<') return false;
        ++k;
        while (at(k) == ' ') ++k;
        break;
      case Heredoc::shell:
        if (at(k) == '<') return false;  // a here-string
        if (at(k) == '-') ++k;
        while (at(k) == ' ' || at(k) == '\t') ++k;
        if (at(k) == '\\') ++k;
        break;
      case Heredoc::ruby:
        if (at(k) == '~' || at(k) == '-') {
          ++k;
        } else if (!(at(k) >= 'A' && at(k) <= 'Z') && at(k) != '"' && at(k) != '\'') {
          return false;  // arr << item
        }
        break;
      case Heredoc::perl:
        if (at(k) == '~') ++k;
        break;
    }
    const char quote = at(k) == '"' || at(k) == '\'' || at(k) == '`' ? at(k) : '\0';
    if (quote) ++k;
    const std::size_t start = k;
    if (!(ascii_alpha(at(k)) || at(k) == '_')) return false;
    while (ascii_word(at(k))) ++k;
    if (quote && at(k) != quote) return false;
    heredocs_.push_back(in_.substr(start, k - start));
    i_ = quote ? k + 1 : k;
    return true;
  }

  bool line_comment_here(std::string_view lc) const {
    const char before = i_ > 0 ? in_[i_ - 1] : '\0';
    if (ascii_alpha(lc[0]) && ascii_word(before)) return false;  // REM inside a word
    if (lc == "#") {
      if (before == '$') return false;  // $# in Perl and shell
      if (has(kHashAttribute) && at(i_ + 1) == '[') return false;
      if (has(kHashWordStart) && !(before == '\0' || contains(" \t\n;|&(", before))) return false;
    }
    if (lc == "--" && has(kHaskellDashes)) {
      std::size_t k = i_ + 2;
      while (at(k) == '-') ++k;
      if (contains("!#$%&*+./<=>?@\\^|~:", at(k))) return false;  // an operator such as -->
    }
    return true;
  }

  void step() {
    const char c = in_[i_];
    const char next = at(i_ + 1);
    const char before = i_ > 0 ? in_[i_ - 1] : '\0';
    if (!frames_.empty() && interpolation_step(c)) return;
    for (const Block& b : s_.blocks) {
      if (!b.whole_line && starts(i_, b.open)) {
        block(b);
        return;
      }
    }
    if (has(kLuaLong) && c == '-' && next == '-' && long_bracket(i_ + 2) >= 0) {
      lua_long(i_, i_ + 2);
      return;
    }
    if (has(kSlashRegex) && c == '/' && slash_regex()) return;
    if (has(kDollarSpecial) && c == '$' && next != '\0' && next != '{' && !ascii_word(next)) {
      i_ += 2;
      return;
    }
    if (has(kQuestionChar) && c == '?' && (next == '"' || next == '\'') && !ascii_word(before)) {
      i_ += 2;
      return;
    }
    for (const std::string_view lc : s_.line_comments) {
      if (starts(i_, lc) && line_comment_here(lc)) {
        const std::size_t e = line_end(i_);
        blank(i_, e);
        i_ = e;
        return;
      }
    }
    const bool word_before = ascii_word(before);
    if (has(kCppRaw) && c == 'R' && next == '"' &&
        (!word_before || before == '8' || before == 'u' || before == 'U' || before == 'L')) {
      std::size_t k = i_ + 2;
      while (k < in_.size() && k < i_ + 19 && !contains("()\\ \t\n\"", in_[k])) ++k;
      if (at(k) == '(') {
        const std::string close = ")" + std::string(in_.substr(i_ + 2, k - i_ - 2)) + "\"";
        until(k + 1, close);
        return;
      }
    }
    if (has(kRustRaw) && !word_before && (c == 'r' || (c == 'b' && next == 'r'))) {
      std::size_t k = i_ + (c == 'b' ? 2 : 1);
      const std::size_t hashes_at = k;
      while (at(k) == '#') ++k;
      if (at(k) == '"') {
        until(k + 1, "\"" + std::string(k - hashes_at, '#'));
        return;
      }
    }
    if (has(kSwiftRaw) && c == '#' && (next == '"' || next == '#')) {
      std::size_t k = i_;
      while (at(k) == '#') ++k;
      if (at(k) == '"') {
        const std::size_t hashes = k - i_;
        const bool triple = at(k + 1) == '"' && at(k + 2) == '"';
        until(k + (triple ? 3 : 1), (triple ? "\"\"\"" : "\"") + std::string(hashes, '#'));
        return;
      }
    }
    if (has(kVerbatim)) {
      if (c == '@' && next == '"') return verbatim(i_ + 1);
      if ((c == '@' && next == '$' && at(i_ + 2) == '"') || (c == '$' && next == '@' && at(i_ + 2) == '"')) {
        return verbatim(i_ + 2);
      }
    }
    if (has(kBacktickRaw) && c == '`') return until(i_ + 1, "`");
    if (has(kOcamlQuoted) && c == '{') {
      std::size_t k = i_ + 1;
      while ((at(k) >= 'a' && at(k) <= 'z') || at(k) == '_') ++k;
      if (at(k) == '|') return until(k + 1, "|" + std::string(in_.substr(i_ + 1, k - i_ - 1)) + "}");
    }
    if (has(kLuaLong) && c == '[' && long_bracket(i_) >= 0) return lua_long(i_, i_);
    const bool sq_string = s_.sq != Quote::none && s_.sq != Quote::char_literal;
    if (has(kTripleQuotes) && (c == '"' || (c == '\'' && sq_string)) && next == c && at(i_ + 2) == c) {
      return until(i_ + 3, std::string(3, c));
    }
    if (has(kDollarChar) && c == '$') {
      i_ += next == '\\' ? 3 : 2;
      return;
    }
    if (has(kBackslashEscape) && c == '\\' && next != '\n' && !ascii_word(next)) {
      i_ += 2;
      return;
    }
    if (has(kTranspose) && c == '\'' && (word_before || contains(")]}'.", before))) {
      ++i_;
      return;
    }
    if (c == '"' && s_.dq != Quote::none) return quoted(s_.dq);
    if (c == '\'' && s_.sq == Quote::char_literal) return char_literal();
    if (c == '\'' && sq_string) return quoted(s_.sq);
    if (c == '<' && next == '<' && s_.heredoc != Heredoc::none) {
      if (!heredoc()) i_ += 2;
      return;
    }
    ++i_;
  }

  std::string_view in_;
  std::string out_;
  const Syntax& s_;
  std::size_t i_ = 0;
  std::vector<std::string_view> heredocs_;  // terminators of heredocs opened on this line
  struct Frame {
    char quote;
    Quote mode;
    char open, close;  // the interpolation's brackets
    int depth;         // brackets open inside it
  };
  std::vector<Frame> frames_;  // the interpolations we are in, innermost last
};

// Fixed-form COBOL: the sequence area (columns 1-6) and columns 73 on are
// not code; '*' or '/' in column 7 makes the line a comment.
std::string cobol_columns(std::string_view text) {
  std::string out(text);
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::size_t len = end - start;
    const bool comment = len > 6 && (out[start + 6] == '*' || out[start + 6] == '/');
    for (std::size_t k = start; k < end; ++k) {
      const std::size_t col = k - start;
      if (col < 6 || col >= 72 || comment) out[k] = ' ';
    }
    start = end + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Reading names from blanked text.

// Keywords that introduce the name they stand before as a definition.
bool shared_defining_keyword(std::string_view w) {
  static const std::unordered_set<std::string_view> words = {
      "def", "class", "function", "func", "fn", "struct", "interface", "enum", "trait", "type", "module",
      "object", "record", "union", "namespace", "impl", "protocol", "sub", "macro_rules"};
  return words.count(w) > 0;
}

class NameScanner {
 public:
  explicit NameScanner(const Names& r) : r_(r) {}

  bool start(char c) const {
    const auto u = static_cast<unsigned char>(c);
    return ascii_alpha(c) || c == '_' || contains(r_.start_extra, c) || (r_.non_ascii && u >= 0x80);
  }
  bool inner(char c) const { return start(c) || ascii_digit(c) || contains(r_.inner_extra, c); }

  bool keyword_in(std::string_view word, const std::vector<std::string_view>& words) const {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view k) { return equals_word(word, k, r_.fold_case); });
  }
  bool defining(std::string_view word) const {
    if (word.empty()) return false;
    if (shared_defining_keyword(word)) return true;
    if (r_.fold_case && !word.empty() && word[0] >= 'A' && word[0] <= 'Z') {
      std::string low(word);
      for (char& ch : low) ch = lower(ch);
      if (shared_defining_keyword(low)) return true;
    }
    return keyword_in(word, r_.defining);
  }

  // Whether the name at [i, j) stands where a shell-like command starts.
  bool at_command_start(std::string_view code, std::size_t i, std::size_t j) const {
    if (i > 0 && contains("$@%-", code[i - 1])) return false;  // $var, -option
    std::size_t after = j;
    while (after < code.size() && (code[after] == ' ' || code[after] == '\t')) ++after;
    if (after < code.size() && code[after] == '=') return false;  // an assignment
    std::size_t k = i;
    while (k > 0 && (code[k - 1] == ' ' || code[k - 1] == '\t')) --k;
    if (k == 0 || contains("\n;|&({`[", code[k - 1])) return true;
    std::size_t b = k;
    while (b > 0 && inner(code[b - 1])) --b;
    static const std::vector<std::string_view> leading = {"then", "do", "else", "elif", "if", "while", "until",
                                                          "exec", "command", "time", "eval", "nohup", "sudo"};
    return b < k && keyword_in(code.substr(b, k - b), leading);
  }

  void scan(std::string_view code, const std::function<void(const Occurrence&)>& visit) const {
    int line = 1;
    std::string_view previous_word;
    std::size_t i = 0;
    while (i < code.size()) {
      const char c = code[i];
      if (c == '\n') {
        ++line;
        ++i;
        continue;
      }
      if (!start(c) || (i > 0 && inner(code[i - 1])) || (r_.prefix && (i == 0 || code[i - 1] != r_.prefix))) {
        if (c != ' ' && c != '\t' && c != '.' && !(r_.open_paren_keeps_word && c == '(')) previous_word = {};
        ++i;
        continue;
      }
      std::size_t j = i;
      for (;;) {
        while (j < code.size() && inner(code[j])) ++j;
        if (r_.dash_joins && j + 1 < code.size() && code[j] == '-' && ascii_alpha(code[j + 1])) {
          ++j;
          continue;
        }
        break;
      }
      if (j < code.size() && contains(r_.suffixes, code[j]) && !(j + 1 < code.size() && code[j + 1] == '=')) ++j;
      const std::string_view word = code.substr(i, j - i);
      Occurrence o;
      o.name = word;
      o.qualifier = qualifier_before(code, i);
      o.line = line;
      std::size_t after = j;
      while (after < code.size() && (code[after] == ' ' || code[after] == '\t')) ++after;
      o.call = after < code.size() && code[after] == '(';
      if (!o.call && r_.calls == Calls::lisp) {
        std::size_t k = i;
        while (k > 0 && (code[k - 1] == ' ' || code[k - 1] == '\t' || code[k - 1] == '\n')) --k;
        o.call = k > 0 && code[k - 1] == '(';
      }
      if (!o.call && r_.calls == Calls::command) o.call = at_command_start(code, i, j);
      if (!o.call && !r_.call_words.empty()) o.call = keyword_in(previous_word, r_.call_words);
      if (r_.prefix) o.call = true;
      o.definition = defining(previous_word);
      visit(o);
      previous_word = word;
      i = j;
    }
  }

 private:
  // "a.b", "a->b", "a::b" (and the family's own separators): b is qualified by a.
  std::string_view qualifier_before(std::string_view code, std::size_t i) const {
    std::size_t k = i;
    while (k > 0 && (code[k - 1] == ' ' || code[k - 1] == '\t')) --k;
    std::size_t sep = 0;
    if (k > 1 && ((code[k - 2] == '-' && code[k - 1] == '>') || (code[k - 2] == ':' && code[k - 1] == ':'))) {
      sep = 2;
    } else if (k > 0 && (code[k - 1] == '.' || contains(r_.separators, code[k - 1]))) {
      sep = 1;
    }
    if (sep == 0) return {};
    std::size_t e = k - sep;
    while (e > 0 && (code[e - 1] == ' ' || code[e - 1] == '\t')) --e;
    std::size_t b = e;
    while (b > 0 && inner(code[b - 1])) --b;
    return code.substr(b, e - b);
  }

  const Names& r_;
};

// ---------------------------------------------------------------------------
// The families, one row per language.

const Names& code_names() {
  static const Names names = [] {
    Names n;
    n.start_extra = "$";
    n.non_ascii = false;
    return n;
  }();
  return names;
}

Family c_like(std::uint32_t features, Quote sq = Quote::char_literal, bool multiline = false, bool nests = false) {
  Family f;
  f.syntax.line_comments = {"//"};
  f.syntax.blocks = {{"/*", "*/", nests}};
  f.syntax.sq = sq;
  f.syntax.multiline = multiline;
  f.syntax.features = features;
  f.names.start_extra = "$";
  f.names.defining = {"fun", "mod"};
  return f;
}

Family hash(Quote sq, std::uint32_t features) {
  Family f;
  f.syntax.line_comments = {"#"};
  f.syntax.sq = sq;
  f.syntax.multiline = true;
  f.syntax.features = features;
  f.names.defining = {"defp", "defmodule", "defmacro", "defmacrop", "defprotocol", "defimpl", "defdelegate",
                      "defguard", "proc", "macro"};
  return f;
}

Family dashes(std::uint32_t features) {
  Family f;
  f.syntax.line_comments = {"--"};
  f.syntax.features = features;
  f.names.defining = {"local", "procedure", "package", "body", "subtype", "entity", "architecture", "component",
                      "data", "newtype", "table", "view", "trigger"};
  return f;
}

Family lisp() {
  Family f;
  f.syntax.line_comments = {";"};
  f.syntax.blocks = {{"#|", "|#", true}};
  f.syntax.multiline = true;
  f.syntax.features = kBackslashEscape;
  f.names.start_extra = "*&%";
  f.names.inner_extra = "-*!?<>=+%&";
  f.names.separators = "/:";
  f.names.calls = Calls::lisp;
  f.names.open_paren_keeps_word = true;
  f.names.defining = {"defun", "defmacro", "defn", "defn-", "defmethod", "defgeneric", "defvar", "defparameter",
                      "defconstant", "defconst", "defstruct", "defclass", "define", "define-syntax",
                      "define-record-type", "defrecord", "defprotocol", "deftype", "defmulti", "def", "defcustom",
                      "defsubst", "defonce"};
  return f;
}

struct FamilyTable {
  std::deque<Family> families;
  std::unordered_map<std::string_view, const Family*> by_language;
};

const FamilyTable& families() {
  static const FamilyTable table = [] {
    FamilyTable t;
    auto add = [&t](std::initializer_list<std::string_view> languages, Family family) {
      const Family* f = &t.families.emplace_back(std::move(family));
      for (const auto language : languages) t.by_language[language] = f;
    };

    // C-like.
    add({"c", "cpp", "c++", "cuda", "objectivec", "objc", "objective-c", "protobuf", "verilog", "systemverilog",
         "vera", "yacc", "flex", "ldscript", "ttcn", "dts", "myrddin", "qtmoc", "cpreprocessor", "rexx", "falcon",
         "windres"},
        c_like(kCppRaw));
    add({"java"}, c_like(kTripleQuotes));
    {
      Family csharp = c_like(kVerbatim | kTripleQuotes);
      csharp.syntax.interpolations = {{"{", '}'}};
      csharp.syntax.interpolation_after_dollar = true;
      add({"csharp", "c#"}, std::move(csharp));
    }
    {
      Family kotlin = c_like(kTripleQuotes, Quote::char_literal, false, true);
      kotlin.syntax.interpolations = {{"${", '}'}};
      kotlin.syntax.dollar_names = true;
      add({"kotlin", "scala"}, std::move(kotlin));
    }
    {
      Family swift = c_like(kTripleQuotes | kSwiftRaw, Quote::char_literal, false, true);
      swift.syntax.interpolations = {{"\\(", ')'}};
      add({"swift"}, std::move(swift));
    }
    {
      Family groovy = c_like(kTripleQuotes, Quote::escaped);
      groovy.syntax.interpolations = {{"${", '}'}};
      groovy.syntax.dollar_names = true;
      add({"groovy", "dart"}, groovy);
      groovy.syntax.interpolations.clear();
      groovy.syntax.dollar_names = false;
      add({"haxe", "zephir"}, std::move(groovy));
    }
    {
      Family rust = c_like(kRustRaw, Quote::char_literal, true, true);
      rust.names.start_extra = "";  // $x is a macro variable
      add({"rust"}, std::move(rust));
    }
    {
      Family d = c_like(kBacktickRaw, Quote::char_literal, true, true);
      d.syntax.blocks.push_back({"/+", "+/", true});
      add({"d"}, std::move(d));
    }
    {
      Family php = c_like(kHashAttribute, Quote::escaped, true);
      php.syntax.line_comments = {"//", "#"};
      php.syntax.heredoc = Heredoc::php;
      php.syntax.dollar_names = true;
      php.names.start_extra = "";  // $name reads as name
      add({"php"}, std::move(php));
    }

    // Hash.
    {
      Family ruby = hash(Quote::escaped, kDataEnd | kDollarSpecial | kQuestionChar | kSlashRegex);
      ruby.syntax.blocks = {{"=begin", "=end", false, true}};
      ruby.syntax.heredoc = Heredoc::ruby;
      ruby.syntax.interpolations = {{"#{", '}'}};
      ruby.names.suffixes = "?!";
      add({"ruby", "crystal", "rspec"}, std::move(ruby));
    }
    {
      Family perl = hash(Quote::escaped, kPod | kDataEnd | kDollarSpecial | kSlashRegex);
      perl.syntax.heredoc = Heredoc::perl;
      perl.syntax.dollar_names = true;
      perl.names.dash_joins = false;
      add({"perl", "perl6", "raku", "moose"}, std::move(perl));
    }
    {
      Family sh = hash(Quote::raw, kHashWordStart | kBackslashEscape);
      sh.syntax.heredoc = Heredoc::shell;
      sh.syntax.interpolations = {{"$(", ')'}, {"${", '}'}};
      sh.syntax.dollar_names = true;
      sh.names.calls = Calls::command;
      add({"sh", "bash", "zsh", "ksh", "shell"}, std::move(sh));
    }
    {
      Family tcl = hash(Quote::none, kHashWordStart | kBackslashEscape);
      tcl.names.calls = Calls::command;
      add({"tcl", "itcl", "tcloo"}, std::move(tcl));
    }
    {
      Family ps = hash(Quote::doubled, 0);
      ps.syntax.dq = Quote::doubled;
      ps.syntax.blocks = {{"<#", "#>"}, {"@\"", "\n\"@"}, {"@'", "\n'@"}};
      ps.names.dash_joins = true;
      ps.names.calls = Calls::command;
      ps.names.fold_case = true;
      ps.names.defining.push_back("filter");
      add({"powershell"}, std::move(ps));
    }
    {
      Family r = hash(Quote::escaped, 0);
      r.names.start_extra = ".";
      r.names.inner_extra = ".";
      r.names.separators = "$@";
      add({"r", "r6class", "s4class"}, std::move(r));
    }
    {
      Family julia = hash(Quote::char_literal, kTripleQuotes);
      julia.syntax.blocks = {{"#=", "=#", true}};
      julia.syntax.interpolations = {{"$(", ')'}};
      julia.syntax.dollar_names = true;
      julia.names.suffixes = "!";
      add({"julia"}, std::move(julia));
    }
    {
      Family elixir = hash(Quote::escaped, kTripleQuotes);
      elixir.syntax.interpolations = {{"#{", '}'}};
      elixir.names.suffixes = "?!";
      add({"elixir"}, std::move(elixir));
    }
    {
      Family nim = hash(Quote::char_literal, kTripleQuotes);
      nim.syntax.blocks = {{"#[", "]#", true}};
      add({"nim"}, std::move(nim));
    }
    {
      Family cmake = hash(Quote::none, 0);
      cmake.syntax.blocks = {{"#[[", "]]"}, {"#[=[", "]=]"}};
      cmake.names.fold_case = true;
      add({"cmake"}, std::move(cmake));
    }
    add({"make", "automake", "awk", "gdbinit", "puppetmanifest", "meson", "kconfig", "inko", "rpmspec", "robot"},
        hash(Quote::escaped, 0));
    {
      Family systemtap = c_like(0);
      systemtap.syntax.line_comments = {"//", "#"};
      add({"systemtap"}, std::move(systemtap));
    }
    {
      Family m4 = hash(Quote::none, 0);
      m4.syntax.line_comments = {"#", "dnl"};
      add({"m4", "autoconf"}, std::move(m4));
    }

    // Double dash.
    {
      Family lua = dashes(kLuaLong);
      lua.syntax.sq = Quote::escaped;
      lua.names.separators = ":";
      add({"lua"}, std::move(lua));
    }
    {
      Family sql = dashes(0);
      sql.syntax.blocks = {{"/*", "*/"}};
      sql.syntax.dq = Quote::doubled;
      sql.syntax.sq = Quote::doubled;
      sql.syntax.multiline = true;
      sql.names.fold_case = true;
      add({"sql", "plsql"}, std::move(sql));
    }
    {
      Family haskell = dashes(kHaskellDashes | kTripleQuotes);
      haskell.syntax.blocks = {{"{-", "-}", true}};
      haskell.syntax.sq = Quote::char_literal;
      haskell.names.inner_extra = "'";
      add({"haskell", "literatehaskell", "elm"}, std::move(haskell));
    }
    {
      Family ada = dashes(0);
      ada.syntax.dq = Quote::doubled;
      ada.syntax.sq = Quote::char_literal;
      ada.names.fold_case = true;
      add({"ada"}, ada);
      ada.syntax.blocks = {{"/*", "*/"}};
      add({"vhdl"}, std::move(ada));
    }
    {
      Family eiffel = dashes(0);
      eiffel.syntax.dq = Quote::raw;
      eiffel.names.fold_case = true;
      add({"eiffel"}, std::move(eiffel));
    }

    // Percent.
    {
      Family erlang;
      erlang.syntax.line_comments = {"%"};
      erlang.syntax.sq = Quote::escaped;
      erlang.syntax.multiline = true;
      erlang.syntax.features = kDollarChar;
      erlang.names.separators = ":";
      add({"erlang"}, std::move(erlang));
    }
    {
      Family matlab;
      matlab.syntax.line_comments = {"%", "..."};
      matlab.syntax.blocks = {{"%{", "%}", false, true}};
      matlab.syntax.dq = Quote::doubled;
      matlab.syntax.sq = Quote::doubled;
      matlab.syntax.features = kTranspose;
      add({"matlab"}, matlab);
      matlab.syntax.line_comments = {"%", "#", "..."};
      matlab.syntax.blocks.push_back({"#{", "#}", false, true});
      add({"octave"}, std::move(matlab));
    }
    {
      Family tex;
      tex.syntax.line_comments = {"%"};
      tex.syntax.dq = Quote::none;
      tex.syntax.features = kBackslashEscape;
      tex.names.prefix = '\\';
      tex.names.inner_extra = "@";
      add({"tex", "latex", "texbeamer"}, std::move(tex));
    }
    {
      Family percent;
      percent.syntax.line_comments = {"%"};
      percent.syntax.sq = Quote::escaped;
      add({"prolog", "slang"}, std::move(percent));
    }

    // Semicolon.
    add({"lisp", "commonlisp", "scheme", "clojure", "emacslisp", "racket"}, lisp());
    {
      Family asm_;
      asm_.syntax.line_comments = {";", "//"};
      asm_.syntax.blocks = {{"/*", "*/"}};
      asm_.syntax.sq = Quote::escaped;
      asm_.names.start_extra = ".";
      asm_.names.inner_extra = ".$";
      asm_.names.fold_case = true;
      asm_.names.call_words = {"call", "callq", "bl", "blx", "jal", "jsr", "bsr"};
      add({"asm"}, asm_);
      asm_.syntax.line_comments = {";", "#"};
      asm_.syntax.dq = Quote::escaped;
      asm_.syntax.sq = Quote::escaped;
      asm_.names.call_words = {"call"};
      add({"nsis"}, asm_);
      asm_.syntax.line_comments = {";"};
      asm_.syntax.blocks = {{"#cs", "#ce", false, true}, {"#comments-start", "#comments-end", false, true}};
      asm_.syntax.dq = Quote::doubled;
      asm_.syntax.sq = Quote::doubled;
      asm_.names.start_extra = "";
      asm_.names.inner_extra = "";
      asm_.names.call_words.clear();
      add({"autoit"}, std::move(asm_));
    }

    // Languages of their own.
    {
      Family fortran;
      fortran.syntax.line_comments = {"!"};
      fortran.syntax.dq = Quote::doubled;
      fortran.syntax.sq = Quote::doubled;
      fortran.syntax.features = kStarColumnOne;
      fortran.names.fold_case = true;
      fortran.names.call_words = {"call"};
      fortran.names.defining = {"subroutine", "program", "entry"};
      add({"fortran", "fypp"}, std::move(fortran));
    }
    {
      Family pascal;
      pascal.syntax.line_comments = {"//"};
      pascal.syntax.blocks = {{"{", "}"}, {"(*", "*)"}};
      pascal.syntax.dq = Quote::none;
      pascal.syntax.sq = Quote::doubled;
      pascal.names.fold_case = true;
      pascal.names.defining = {"procedure", "program", "unit", "constructor", "destructor", "property"};
      add({"pascal", "delphi"}, pascal);
      pascal.syntax.line_comments.clear();
      pascal.syntax.blocks = {{"(*", "*)", true}};
      pascal.syntax.dq = Quote::escaped;
      add({"beta"}, std::move(pascal));
    }
    {
      Family ocaml;
      ocaml.syntax.blocks = {{"(*", "*)", true}};
      ocaml.syntax.sq = Quote::char_literal;
      ocaml.syntax.multiline = true;
      ocaml.syntax.features = kOcamlQuoted;
      ocaml.names.inner_extra = "'";
      ocaml.names.defining = {"let", "rec", "and", "val", "external", "exception", "method", "fun"};
      add({"ocaml", "sml"}, std::move(ocaml));
    }
    {
      Family basic;
      basic.syntax.line_comments = {"'", "REM ", "rem ", "Rem "};
      basic.syntax.dq = Quote::doubled;
      basic.names.fold_case = true;
      basic.names.defining = {"property"};
      basic.names.call_words = {"call", "gosub"};
      add({"basic", "vb", "vbnet", "asp"}, basic);
      basic.syntax.line_comments = {"REM ", "rem ", "Rem ", "::"};
      basic.syntax.dq = Quote::raw;
      add({"dosbatch"}, std::move(basic));
    }
    {
      Family vim;
      vim.syntax.sq = Quote::doubled;
      vim.syntax.features = kQuoteLineStart;
      vim.names.inner_extra = "#";
      vim.names.separators = ":";
      vim.names.call_words = {"call"};
      add({"vim"}, std::move(vim));
    }
    {
      Family cobol;
      cobol.syntax.line_comments = {"*>"};
      cobol.syntax.dq = Quote::doubled;
      cobol.syntax.sq = Quote::doubled;
      cobol.syntax.features = kCobolFixed;
      cobol.names.inner_extra = "-";
      cobol.names.fold_case = true;
      cobol.names.call_words = {"perform", "call"};
      add({"cobol"}, cobol);
      cobol.syntax.features = 0;
      add({"cobolfree", "cobolvariable"}, std::move(cobol));
    }
    return t;
  }();
  return table;
}

const Family* family_of(std::string_view language) {
  const auto& table = families().by_language;
  const auto it = table.find(language);
  return it == table.end() ? nullptr : it->second;
}

std::string blank_family(std::string_view text, const Family& family) {
  if ((family.syntax.features & kCobolFixed) != 0) {
    const std::string columns = cobol_columns(text);
    return Blanker(columns, family.syntax).run();
  }
  return Blanker(text, family.syntax).run();
}

}  // namespace

bool has_comment_family(std::string_view language) { return family_of(language) != nullptr; }

std::optional<std::string> blank_comments_and_strings(std::string_view text, std::string_view language) {
  const Family* family = family_of(language);
  if (!family) return std::nullopt;
  return blank_family(text, *family);
}

bool for_each_family_occurrence(std::string_view text, std::string_view language,
                                const std::function<void(const Occurrence&)>& visit) {
  const Family* family = family_of(language);
  if (!family) return false;
  const std::string blanked = blank_family(text, *family);
  NameScanner(family->names).scan(blanked, visit);
  return true;
}

void scan_code_names(std::string_view blanked, const std::function<void(const Occurrence&)>& visit) {
  NameScanner(code_names()).scan(blanked, visit);
}

}  // namespace brivet::search::internal
