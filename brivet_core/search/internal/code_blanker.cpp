/*
 * Rewrites source text so that comments and string insides become spaces, while every newline and
 * every other byte stays at its offset, as one Syntax describes the language. Blanker walks the
 * input once with a cursor i_; out_ starts as a copy, and only blank() edits it. run() first
 * offers each line's start to line_start() for whole-line forms (pending heredoc bodies, POD,
 * __END__, line-delimited blocks, comment lines), and every other position goes to step(), which
 * tries the Syntax's forms in a fixed order. Interpolations push frames, so code inside a string
 * is lexed as code and the string resumes after its closing bracket. Fixed-form COBOL is
 * column-blanked before the Blanker runs.
 */
#include "brivet_core/search/internal/code_blanker.h"

#include <algorithm>
#include <unordered_set>

#include "brivet_core/search/internal/ascii_text.h"

namespace brivet::search::internal {
namespace {

// Strips spaces, tabs and carriage returns from both ends, so CRLF lines and indented closers
// compare equal to their bare text; newlines are never stripped.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

class Blanker {
 public:
  // in_ and out_ start equal and out_ is only overwritten in place, so both keep one size and
  // every offset into in_ is valid in out_.
  Blanker(std::string_view text, const Syntax& syntax) : in_(text), out_(text), s_(syntax) {}

  std::string run() {
    while (i_ < in_.size()) {
      // line_start() returns true only when it moved i_, and the loop then re-checks from the new
      // position; when it returns false, step() handles the same character.
      if ((i_ == 0 || in_[i_ - 1] == '\n') && line_start()) continue;
      step();
    }
    return std::move(out_);
  }

 private:
  bool has(std::uint32_t feature) const { return (s_.features & feature) != 0; }
  // Reading past the end gives '\0', so lookaheads such as at(i_ + 2) need no bounds checks;
  // contains() never matches '\0', so the padding cannot pass for a real character.
  char at(std::size_t k) const { return k < in_.size() ? in_[k] : '\0'; }
  bool starts(std::size_t k, std::string_view s) const { return in_.compare(k, s.size(), s) == 0; }
  std::size_t line_end(std::size_t k) const {
    const std::size_t e = in_.find('\n', k);
    return e == std::string_view::npos ? in_.size() : e;
  }
  std::size_t next_line(std::size_t k) const {
    const std::size_t e = line_end(k);
    // Past the newline when there is one, otherwise the text's end, so a last line without a
    // newline ends at size().
    return e < in_.size() ? e + 1 : e;
  }
  void blank(std::size_t from, std::size_t to) {
    // Newlines survive blanking, which keeps line numbers intact; the size check lets callers pass
    // a `to` beyond the text.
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
      // k moves past the line's newline before the break, so the accepted closing line is blanked
      // too. Example: "=head1\nx\n=cut\ny" is blanked through "=cut\n" and the scan resumes at
      // "y".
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
    // Heredoc bodies begin on the line after their opener, and several opened on one line follow
    // one another, each from where the previous ended. A terminator must be the whole trimmed
    // line, except in PHP, where the line must start with it and not go on with a word character,
    // so "EOT;" closes EOT.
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
    // A whole trimmed line __END__ (or __DATA__ where POD is on) blanks everything to the text's
    // end.
    if (has(kDataEnd) && (trimmed == "__END__" || (has(kPod) && trimmed == "__DATA__"))) {
      blank(i_, in_.size());
      i_ = in_.size();
      return true;
    }
    // POD needs '=' and a letter in column one, untrimmed, and runs through the first line
    // starting with "=cut".
    if (has(kPod) && line.size() > 1 && line[0] == '=' && ascii_alpha(line[1])) {
      blank_lines_until(i_, i_, [](std::string_view l) { return l.substr(0, 4) == "=cut"; });
      return true;
    }
    // A whole-line block opens only when its opener is followed by a space, a tab or the line's
    // end; the close is looked for from the next line, so the opener's own line cannot close it.
    for (const Block& b : s_.blocks) {
      if (b.whole_line && trimmed.substr(0, b.open.size()) == b.open &&
          (trimmed.size() == b.open.size() || trimmed[b.open.size()] == ' ' || trimmed[b.open.size()] == '\t')) {
        blank_lines_until(i_, next_line(i_), [&](std::string_view l) { return l.substr(0, b.close.size()) == b.close; });
        return true;
      }
    }
    // Fortran's '*' counts only in column one, Vim's '"' also after indentation; either blanks the
    // rest of the line but leaves its newline.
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
    // A raw form has no escapes, so the first occurrence of its close ends it; the opening and
    // closing delimiters stay as they were.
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
    // Only double-quoted strings of a language with interpolations or "$name" interpolate, and
    // where interpolation_after_dollar is set, only when the quote follows a '$'.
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
          // The last opener in the table that matches at k wins.
          if (starts(k, ip.open)) open = &ip;
        }
        // Only for a bare "{" opener; "{{" stays inside the string as text.
        if (open && open->open == "{" && at(k + 1) == '{') {  // {{ stands for a brace
          k += 2;
          continue;
        }
        if (open) {
          // A "(" stays: a shell command starts after "$(".
          blank(from, k + open->open.size() - (open->open.back() == '(' ? 1 : 0));
          // The frame keeps the string's quote and mode so string_from can resume after the
          // closing bracket; its opening bracket is the opener's last character, counted for
          // nesting.
          frames_.push_back({q, mode, open->open.back(), open->close, 0});
          i_ = k + open->open.size();
          return;
        }
      }
      // The '$' is blanked and the name's characters stay, then blanking resumes after the name.
      if (interpolates && s_.dollar_names && c == '$' && (ascii_alpha(at(k + 1)) || at(k + 1) == '_')) {
        // "$name": the name stays, as code.
        blank(from, k + 1);
        k += 1;
        while (k < in_.size() && ascii_word(in_[k])) ++k;
        from = k;
        continue;
      }
      // With escapes, a backslash skips the next byte, so \" never closes; in doubled mode a
      // repeated quote stays inside the string.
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
    // An unterminated string is blanked up to where the scan stopped.
    k = std::min(k, in_.size());
    blank(from, k);
    i_ = k;
  }

  // In the code of an interpolation: brackets counted; its closing bracket
  // goes back to the string. True when it did.
  bool interpolation_step(char c) {
    // Only brackets of the frame's kind are counted. Example for "#{h[{x}]}": the inner '{' raises
    // the depth to 1, the first '}' lowers it to 0, and the second '}' ends the frame. A false
    // return lets step() lex the character as code.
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
    // A quote after a word character, a closing bracket or a non-ASCII byte is left as code, and
    // only the quote itself is passed.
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
      // A plain character is one UTF-8 sequence whose length comes from its lead byte. Example:
      // lead byte 0xC3 gives 2, so the close must be at i_ + 3.
      const std::size_t len = u < 0x80 ? 1 : u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : 2;
      if (at(i_ + 1 + len) == '\'') close = i_ + 1 + len;
    }
    if (close == std::string_view::npos) {
      ++i_;
      return;
    }
    // Only the inside is blanked; both quotes stay.
    blank(i_ + 1, close);
    i_ = close + 1;
  }

  // [[ or [=*[ at k: the number of '=', or -1.
  int long_bracket(std::size_t k) const {
    // Example: "[==[" gives 2, "[[" gives 0 and "[=x" gives -1.
    if (at(k) != '[') return -1;
    std::size_t e = k + 1;
    while (at(e) == '=') ++e;
    return at(e) == '[' ? static_cast<int>(e - k - 1) : -1;
  }

  void lua_long(std::size_t from, std::size_t bracket) {
    const int level = long_bracket(bracket);
    // The close repeats the opener's level, so level 2 closes at "]==]"; an unclosed one runs to
    // the text's end.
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
        // s, tr and y qualify only directly against the slash and then take two parts; m and qr
        // directly against it take one; any other word must be one of before_regex.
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
      // Inside [...] a '/' does not end the part, and a backslash skips the next byte; a newline
      // or the end returns false with nothing blanked.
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
      // The middle slash is stepped over, so "s/a/b/" blanks "a/b" and resumes after the last
      // slash.
      if (part + 1 < parts) ++e;
    }
    blank(i_ + 1, e);
    i_ = e + 1;
    return true;
  }

  // A heredoc opener at i_ ("<<"): records its terminator and moves past.
  bool heredoc() {
    std::size_t k = i_ + 2;
    // Each style checks its own opener: PHP needs "<<<", shell refuses "<<<" and accepts "<<-" and
    // a backslash before the word, Ruby needs '~', '-', an uppercase letter or a quote, and Perl
    // accepts '~'.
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
    // The terminator is a word starting with a letter or '_'; a quoted one must close with the
    // same quote, else nothing is recorded.
    if (!(ascii_alpha(at(k)) || at(k) == '_')) return false;
    while (ascii_word(at(k))) ++k;
    if (quote && at(k) != quote) return false;
    // The terminator views in_, and its body is blanked by line_start() when the next line begins;
    // the rest of the opener's line stays code.
    heredocs_.push_back(in_.substr(start, k - start));
    i_ = quote ? k + 1 : k;
    return true;
  }

  bool line_comment_here(std::string_view lc) const {
    const char before = i_ > 0 ? in_[i_ - 1] : '\0';
    // A marker starting with a letter, such as "REM ", needs a non-word character before it.
    if (ascii_alpha(lc[0]) && ascii_word(before)) return false;  // REM inside a word
    if (lc == "#") {
      if (before == '$') return false;  // $# in Perl and shell
      if (has(kHashAttribute) && at(i_ + 1) == '[') return false;
      // Here '#' opens a comment only at the text's start or after whitespace, ';', '|', '&' or
      // '(', so "a#b" stays code.
      if (has(kHashWordStart) && !(before == '\0' || contains(" \t\n;|&(", before))) return false;
    }
    if (lc == "--" && has(kHaskellDashes)) {
      std::size_t k = i_ + 2;
      while (at(k) == '-') ++k;
      // A run of dashes followed by a symbol character is an operator; followed by a letter or a
      // space it is a comment.
      if (contains("!#$%&*+./<=>?@\\^|~:", at(k))) return false;  // an operator such as -->
    }
    return true;
  }

  void step() {
    const char c = in_[i_];
    const char next = at(i_ + 1);
    const char before = i_ > 0 ? in_[i_ - 1] : '\0';
    // Inside an interpolation its brackets are settled first; every other character goes on to be
    // lexed as ordinary code.
    if (!frames_.empty() && interpolation_step(c)) return;
    for (const Block& b : s_.blocks) {
      if (!b.whole_line && starts(i_, b.open)) {
        block(b);
        return;
      }
    }
    // "--[[" is tried before the line comments, so a long comment is not cut at its line's end.
    if (has(kLuaLong) && c == '-' && next == '-' && long_bracket(i_ + 2) >= 0) {
      lua_long(i_, i_ + 2);
      return;
    }
    // The regex is tried before the line comments, so a '#' inside /a#b/ does not open a comment.
    if (has(kSlashRegex) && c == '/' && slash_regex()) return;
    // A special variable such as $' passes both bytes, so its quote opens no string.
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
    // The close is a quote followed by as many '#' as opened it; an r or br not followed by '#'s
    // and a quote falls through as code.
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
        // A triple-quoted raw string closes with three quotes plus the same number of '#'.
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
    // The id between '{' and '|' is lowercase letters and '_', possibly empty; "{|" closes at
    // "|}".
    if (has(kOcamlQuoted) && c == '{') {
      std::size_t k = i_ + 1;
      while ((at(k) >= 'a' && at(k) <= 'z') || at(k) == '_') ++k;
      if (at(k) == '|') return until(k + 1, "|" + std::string(in_.substr(i_ + 1, k - i_ - 1)) + "}");
    }
    if (has(kLuaLong) && c == '[' && long_bracket(i_) >= 0) return lua_long(i_, i_);
    const bool sq_string = s_.sq != Quote::none && s_.sq != Quote::char_literal;
    // Triple quotes are checked before single quotes, so """ is not read as an empty string
    // followed by a quote.
    if (has(kTripleQuotes) && (c == '"' || (c == '\'' && sq_string)) && next == c && at(i_ + 2) == c) {
      return until(i_ + 3, std::string(3, c));
    }
    if (has(kDollarChar) && c == '$') {
      // $x passes two bytes and $\x three, so a quote taken as a character opens no string.
      i_ += next == '\\' ? 3 : 2;
      return;
    }
    if (has(kBackslashEscape) && c == '\\' && next != '\n' && !ascii_word(next)) {
      i_ += 2;
      return;
    }
    // A quote after a value or a closing bracket is the transpose operator and passes alone.
    if (has(kTranspose) && c == '\'' && (word_before || contains(")]}'.", before))) {
      ++i_;
      return;
    }
    if (c == '"' && s_.dq != Quote::none) return quoted(s_.dq);
    if (c == '\'' && s_.sq == Quote::char_literal) return char_literal();
    if (c == '\'' && sq_string) return quoted(s_.sq);
    // When heredoc() finds no opener, both '<' pass as code.
    if (c == '<' && next == '<' && s_.heredoc != Heredoc::none) {
      if (!heredoc()) i_ += 2;
      return;
    }
    // Anything else is one byte of code, left as it is.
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
  // Columns are counted in bytes from each line's start; newlines are never touched. Example:
  // "000100*note" has '*' in column 7, so the whole line becomes spaces.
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

}  // namespace

std::string blank_code(std::string_view text, const Syntax& syntax) {
  // The columns are blanked first, so the Blanker's line-start checks see only the code area; the
  // Blanker views the local string, which outlives run().
  if ((syntax.features & kCobolFixed) != 0) {
    const std::string columns = cobol_columns(text);
    return Blanker(columns, syntax).run();
  }
  return Blanker(text, syntax).run();
}

}  // namespace brivet::search::internal
