/*
 * Turns Python source into a flat token stream for the recognizer. Lexer::run loops over three
 * states: f-string literal text handled by fstring_text, the start of a logical line where
 * line_start turns indentation into indent and dedent tokens, and ordinary tokens from token().
 * The state is shared through pos_, line_, an indentation stack, a stack of open brackets and a
 * stack of f-string modes. pending_newline_ makes sure a newline token is emitted only after a
 * line that produced tokens. Any lexical error makes run return false, which leaves out partly
 * filled.
 */
#include "brivet_core/index/python_tokenizer.h"

#include <cstring>

#include "util/text.h"

namespace brivet::python {
namespace {

// Python's own caps: indentation levels, open brackets, nested f-strings and
// fields nested in format specs.
constexpr int kMaxIndent = 100;
constexpr int kMaxBrackets = 200;
constexpr int kMaxFStrings = 150;
constexpr int kMaxSpecNesting = 2;
// The limit on the digits of a decimal integer literal that number() accepts.
constexpr std::size_t kMaxIntDigits = 4300;

bool is_ascii_ident_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_ascii_ident(unsigned char c) { return is_ascii_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Code points that can never be part of an identifier: controls, Latin-1
// punctuation and symbols, general punctuation, arrows, mathematical and
// technical symbols, box drawing, CJK punctuation, private use, specials and
// pictographs. Letters of every script pass.
bool is_identifier_code_point(char32_t c) {
  // Only bytes of 0x80 and above reach this check, so everything below 0xA0 here is a C1 control
  // or stray ASCII.
  if (c < 0xA0) return false;
  if (c <= 0xBF) return c == 0xAA || c == 0xB5 || c == 0xB7 || c == 0xBA;
  if (c == 0xD7 || c == 0xF7) return false;
  if (c >= 0x2000 && c <= 0x206F) return c == 0x200C || c == 0x200D || c == 0x203F || c == 0x2040 || c == 0x2054;
  if (c >= 0x2070 && c <= 0x209F) return c == 0x2071 || c == 0x207F || (c >= 0x2090 && c <= 0x209C);
  if (c >= 0x20A0 && c <= 0x20CF) return false;
  if (c >= 0x2190 && c <= 0x2BFF) return false;
  if (c >= 0x2E00 && c <= 0x2E7F) return false;
  if ((c >= 0x3000 && c <= 0x3004) || (c >= 0x3008 && c <= 0x3020) || c == 0x3030) return false;
  if (c >= 0xD800 && c <= 0xF8FF) return false;
  if ((c >= 0xFE10 && c <= 0xFE1F) || (c >= 0xFE30 && c <= 0xFE4C) || (c >= 0xFE50 && c <= 0xFE6F)) return false;
  if ((c >= 0xFF01 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40 && c != 0xFF3F) ||
      (c >= 0xFF5B && c <= 0xFF65)) {
    return false;
  }
  if (c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFFF)) return false;
  if (c >= 0x1F000 && c <= 0x1FBFF) return false;
  if (c >= 0xF0000) return false;
  return c <= 0x10FFFF;
}

// Identifier characters that may continue but not start an identifier: the
// common combining marks, digits of other scripts and connector punctuation.
bool is_continue_only(char32_t c) {
  // This is checked only for the first character of a name. For example, a name that starts with
  // U+0301 (combining acute) is refused, while the same mark after a letter passes.
  return c == 0xB7 || c == 0x387 || (c >= 0x300 && c <= 0x36F) || (c >= 0x483 && c <= 0x489) ||
         (c >= 0x591 && c <= 0x5C7) || (c >= 0x610 && c <= 0x61A) || (c >= 0x64B && c <= 0x669) ||
         (c >= 0x6F0 && c <= 0x6F9) || (c >= 0x966 && c <= 0x96F) || c == 0x200C || c == 0x200D ||
         c == 0x203F || c == 0x2040 || c == 0x2054 || (c >= 0x20D0 && c <= 0x20F0) ||
         (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) || c == 0xFF3F ||
         (c >= 0xFF10 && c <= 0xFF19) || (c >= 0x1D7CE && c <= 0x1D7FF);
}

// The switch on len guarantees that memcmp compares keywords of exactly that length. Words not
// listed, such as match, case and type, come out as Tok::name.
Tok keyword(const char* p, std::size_t len) {
  auto is = [&](const char* kw) { return std::memcmp(p, kw, len) == 0; };
  switch (len) {
    case 2:
      if (is("if")) return Tok::kw_if;
      if (is("in")) return Tok::kw_in;
      if (is("is")) return Tok::kw_is;
      if (is("as")) return Tok::kw_as;
      if (is("or")) return Tok::kw_or;
      break;
    case 3:
      if (is("def")) return Tok::kw_def;
      if (is("for")) return Tok::kw_for;
      if (is("and")) return Tok::kw_and;
      if (is("not")) return Tok::kw_not;
      if (is("try")) return Tok::kw_try;
      if (is("del")) return Tok::kw_del;
      break;
    case 4:
      if (is("None")) return Tok::kw_none;
      if (is("True")) return Tok::kw_true;
      if (is("else")) return Tok::kw_else;
      if (is("elif")) return Tok::kw_elif;
      if (is("from")) return Tok::kw_from;
      if (is("pass")) return Tok::kw_pass;
      if (is("with")) return Tok::kw_with;
      break;
    case 5:
      if (is("False")) return Tok::kw_false;
      if (is("class")) return Tok::kw_class;
      if (is("while")) return Tok::kw_while;
      if (is("yield")) return Tok::kw_yield;
      if (is("break")) return Tok::kw_break;
      if (is("raise")) return Tok::kw_raise;
      if (is("async")) return Tok::kw_async;
      if (is("await")) return Tok::kw_await;
      break;
    case 6:
      if (is("return")) return Tok::kw_return;
      if (is("import")) return Tok::kw_import;
      if (is("lambda")) return Tok::kw_lambda;
      if (is("assert")) return Tok::kw_assert;
      if (is("except")) return Tok::kw_except;
      if (is("global")) return Tok::kw_global;
      break;
    case 7:
      if (is("finally")) return Tok::kw_finally;
      break;
    case 8:
      if (is("continue")) return Tok::kw_continue;
      if (is("nonlocal")) return Tok::kw_nonlocal;
      break;
    default: break;
  }
  return Tok::name;
}

// String prefix flags, or -1 when `p` is not a string prefix.
int string_prefix(const char* p, std::size_t len) {
  // For example, "Rb" gives kStrBytes|kStrRaw, "ub" and "bf" give -1, and 4 marks an f-string.
  // OR-ing with 0x20 lowercases ASCII letters, while digits and other signs still fall to the
  // default case.
  if (len == 0 || len > 2) return -1;
  int r = 0, b = 0, f = 0, u = 0;
  for (std::size_t i = 0; i < len; ++i) {
    switch (p[i] | 0x20) {
      case 'r': ++r; break;
      case 'b': ++b; break;
      case 'f': ++f; break;
      case 'u': ++u; break;
      default: return -1;
    }
  }
  if (r > 1 || b > 1 || f > 1 || u > 1 || (u && len > 1) || (b && f)) return -1;
  // The 4 bit never reaches a token: string() diverts to fstring_start, and string tokens keep
  // only the bytes and raw bits.
  return (b ? kStrBytes : 0) | (r ? kStrRaw : 0) | (f ? 4 : 0);
}

class Lexer {
 public:
  // The indent arrays and the bracket and mode stacks are left uninitialised; only the entries
  // below each depth counter are ever read.
  Lexer(std::string_view src, std::vector<Token>& out) : s_(src.data()), n_(src.size()), out_(out) {}

  bool run() {
    out_.clear();
    // The capacity is a guess of about one token per three bytes; the vector grows past it when
    // needed.
    out_.reserve(n_ / 3 + 16);
    indents_[0] = alt_indents_[0] = 0;
    for (;;) {
      // While the top mode is f-string text or a format spec, characters are literal text, not
      // tokens.
      if (modes_depth_ > 0 && !in_field_expression()) {
        if (!fstring_text()) return false;
        continue;
      }
      // Inside brackets a line end does not start a new logical line, so indentation is not
      // measured there.
      if (at_line_start_ && brackets_depth_ == 0) {
        const int r = line_start();
        if (r < 0) return false;
        if (r == 0) break;  // end of input
      }
      if (pos_ >= n_) break;
      if (!token()) return false;
    }
    // An unclosed bracket or f-string at the end of the input is an error.
    if (brackets_depth_ > 0 || modes_depth_ > 0) return false;
    if (pending_newline_) emit(Tok::newline, n_, n_);
    for (; indent_depth_ > 0; --indent_depth_) emit(Tok::dedent, n_, n_);
    emit(Tok::end, n_, n_);
    return true;
  }

 private:
  // One entry of the f-string stack. Text entries and field entries alternate, and a field's spec
  // text is the same entry with spec set.
  struct Mode {
    bool field;          // a replacement field, else an f-string's text
    bool spec;           // field: inside its format spec
    bool triple, raw;    // f-string
    char quote;          // f-string
    int brackets;        // field: bracket depth with its own "{"
    int spec_level;      // field: how many format specs it is nested in
  };

  // Only the expression part of a replacement field is tokenized normally; once spec is set,
  // fstring_text takes over.
  bool in_field_expression() const {
    const Mode& m = modes_[modes_depth_ - 1];
    return m.field && !m.spec;
  }

  // Offsets fit in 32 bits because tokenize refuses sources of UINT32_MAX bytes or more.
  void emit(Tok kind, std::size_t b, std::size_t e, std::uint8_t flags = 0) {
    out_.push_back(Token{static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(e), line_, kind, flags});
  }

  // Indentation of a new logical line. Returns 1 with pos_ on its first
  // token, 0 at the end of input, -1 on an error.
  int line_start() {
    // Repeats over blank and comment-only lines until a line with a token, the end of the input or
    // an error.
    for (;;) {
      int col = 0, alt = 0;
      // Indentation is not split by backslashes: the column of the first
      // one (when not 0) is the line's indentation.
      int continued_col = 0;
      while (pos_ < n_) {
        const char c = s_[pos_];
        if (c == ' ') {
          // col uses 8-column tab stops and alt counts a tab as one column. A tab and eight spaces
          // both give col 8 but alt values of 1 and 8, so the comparisons below reject that mix.
          ++col, ++alt;
        } else if (c == '\t') {
          col = (col / 8 + 1) * 8;
          ++alt;
        } else if (c == '\f') {
          col = alt = 0;
        } else if (c == '\\') {
          if (pos_ + 1 >= n_ || s_[pos_ + 1] != '\n') return -1;
          if (continued_col == 0) continued_col = col;
          ++pos_, ++line_;
          if (pos_ + 1 >= n_) return -1;
        } else if (c != '\r') {
          break;
        }
        ++pos_;
      }
      // For example, "  \\\n    x" is measured as indentation 2, the column of the backslash, not
      // 4.
      if (continued_col != 0) col = alt = continued_col;
      if (pos_ >= n_) return 0;
      const char c = s_[pos_];
      if (c == '#') {
        while (pos_ < n_ && s_[pos_] != '\n') ++pos_;
        if (pos_ >= n_) return 0;
      }
      if (s_[pos_] == '\n') {  // blank line: no tokens
        ++pos_, ++line_;
        continue;
      }
      at_line_start_ = false;
      // At an equal column the alt width must match too, or the tabs and spaces are inconsistent.
      if (col == indents_[indent_depth_]) {
        if (alt != alt_indents_[indent_depth_]) return -1;
      } else if (col > indents_[indent_depth_]) {
        if (indent_depth_ + 1 >= kMaxIndent) return -1;
        // A deeper indent must also be deeper when tabs count as one column.
        if (alt <= alt_indents_[indent_depth_]) return -1;
        ++indent_depth_;
        indents_[indent_depth_] = col;
        alt_indents_[indent_depth_] = alt;
        emit(Tok::indent, pos_, pos_);
      } else {
        // Dedents pop levels until the column fits. The column must then land exactly on a stored
        // level; for example, dedenting to 2 from levels 0 and 4 fails.
        while (indent_depth_ > 0 && col < indents_[indent_depth_]) {
          --indent_depth_;
          emit(Tok::dedent, pos_, pos_);
        }
        if (col != indents_[indent_depth_] || alt != alt_indents_[indent_depth_]) return -1;
      }
      return 1;
    }
  }

  bool push_bracket(char c) {
    if (brackets_depth_ >= kMaxBrackets) return false;
    brackets_[brackets_depth_++] = c;
    return true;
  }

  // One token (or skipped white space, comment, line end) at pos_.
  bool token() {
    const std::size_t start = pos_;
    const auto c = static_cast<unsigned char>(s_[pos_]);
    // ASCII letters, underscore and any non-ASCII lead byte start a name, or a string prefix such
    // as rb before a quote.
    if (is_ascii_ident_start(c) || c >= 0x80) return name_or_string();
    if (is_digit(static_cast<char>(c))) return number();
    switch (c) {
      case ' ': case '\t': case '\f': case '\r': ++pos_; return true;
      case '#':
        while (pos_ < n_ && s_[pos_] != '\n') ++pos_;
        return true;
      case '\n':
        ++pos_;
        // A line end inside brackets emits nothing. Outside, it closes the logical line, and emits
        // a newline token only if the line had tokens.
        if (brackets_depth_ == 0) {
          if (pending_newline_) {
            out_.push_back(Token{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(pos_), line_,
                                 Tok::newline, 0});
            pending_newline_ = false;
          }
          at_line_start_ = true;
        }
        ++line_;
        return true;
      // A backslash continuation in the middle of a line joins it with the next without a newline
      // token.
      case '\\':
        if (pos_ + 1 >= n_ || s_[pos_ + 1] != '\n') return false;
        pos_ += 2;
        ++line_;
        if (pos_ >= n_) return false;  // continuation into the end of input
        return true;
      case '"': case '\'': return string(start, 0);
      case '.':
        if (pos_ + 1 < n_ && is_digit(s_[pos_ + 1])) return number();
        if (pos_ + 2 < n_ && s_[pos_ + 1] == '.' && s_[pos_ + 2] == '.') return op(Tok::ellipsis, 3);
        return op(Tok::dot, 1);
      case '(': case '[': case '{':
        if (!push_bracket(static_cast<char>(c))) return false;
        return op(c == '(' ? Tok::lpar : c == '[' ? Tok::lsqb : Tok::lbrace, 1);
      case ')': case ']': case '}': {
        if (brackets_depth_ == 0) return false;
        const char open = brackets_[brackets_depth_ - 1];
        if ((c == ')' && open != '(') || (c == ']' && open != '[') || (c == '}' && open != '{')) return false;
        --brackets_depth_;
        // The mode's brackets value is the depth just after its own '{' was pushed. So when that
        // brace closes, the field ends and run goes back to the enclosing text. For example, a
        // field opened at depth 0 stores 1, and its '}' leaves the depth at 0.
        if (modes_depth_ > 0 && brackets_depth_ + 1 == modes_[modes_depth_ - 1].brackets) {
          --modes_depth_;  // the end of a replacement field
        }
        return op(c == ')' ? Tok::rpar : c == ']' ? Tok::rsqb : Tok::rbrace, 1);
      }
      case ':':
        // At the field's own bracket level, ':' begins the format spec even before '=', so
        // f"{x:=10}" has spec "=10" rather than a walrus.
        if (pos_ + 1 < n_ && s_[pos_ + 1] == '=' &&
            !(modes_depth_ > 0 && brackets_depth_ == modes_[modes_depth_ - 1].brackets)) {
          return op(Tok::colonequal, 2);
        }
        if (modes_depth_ > 0 && brackets_depth_ == modes_[modes_depth_ - 1].brackets) {
          modes_[modes_depth_ - 1].spec = true;  // a format spec follows
        }
        return op(Tok::colon, 1);
      case ',': return op(Tok::comma, 1);
      case ';': return op(Tok::semi, 1);
      case '~': return op(Tok::tilde, 1);
      case '+': return op2('=', Tok::plusequal, Tok::plus);
      case '%': return op2('=', Tok::percentequal, Tok::percent);
      case '&': return op2('=', Tok::amperequal, Tok::amper);
      case '|': return op2('=', Tok::vbarequal, Tok::vbar);
      case '^': return op2('=', Tok::circumflexequal, Tok::circumflex);
      case '@': return op2('=', Tok::atequal, Tok::at);
      case '=': return op2('=', Tok::eqequal, Tok::equal);
      case '!': return op2('=', Tok::notequal, Tok::exclamation);
      case '-':
        if (next_is('>')) return op(Tok::rarrow, 2);
        return op2('=', Tok::minusequal, Tok::minus);
      case '*':
        if (next_is('*')) return s_at(pos_ + 2) == '=' ? op(Tok::doublestarequal, 3) : op(Tok::doublestar, 2);
        return op2('=', Tok::starequal, Tok::star);
      case '/':
        if (next_is('/')) return s_at(pos_ + 2) == '=' ? op(Tok::doubleslashequal, 3) : op(Tok::doubleslash, 2);
        return op2('=', Tok::slashequal, Tok::slash);
      case '<':
        if (next_is('>')) return false;  // Python 2's not-equal
        if (next_is('<')) return s_at(pos_ + 2) == '=' ? op(Tok::leftshiftequal, 3) : op(Tok::leftshift, 2);
        return op2('=', Tok::lessequal, Tok::less);
      case '>':
        if (next_is('>')) return s_at(pos_ + 2) == '=' ? op(Tok::rightshiftequal, 3) : op(Tok::rightshift, 2);
        return op2('=', Tok::greaterequal, Tok::greater);
      default: return false;  // $, ?, backquote, controls, NUL
    }
  }

  // Returning NUL past the end cannot clash with source text, because tokenize refuses any NUL.
  char s_at(std::size_t i) const { return i < n_ ? s_[i] : '\0'; }
  bool next_is(char c) const { return pos_ + 1 < n_ && s_[pos_ + 1] == c; }

  // Every real token sets pending_newline_, so the next line end emits a newline token.
  bool op(Tok kind, std::size_t len) {
    emit(kind, pos_, pos_ + len);
    pos_ += len;
    pending_newline_ = true;
    return true;
  }
  bool op2(char second, Tok two, Tok one) { return next_is(second) ? op(two, 2) : op(one, 1); }

  bool name_or_string() {
    const std::size_t start = pos_;
    bool ascii = true;
    while (pos_ < n_) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (is_ascii_ident(c)) {
        ++pos_;
      } else if (c >= 0x80) {
        char32_t cp = 0;
        const std::size_t len = text::decode_utf8(std::string_view(s_, n_), pos_, cp);
        if (len == 0 || !is_identifier_code_point(cp) || (pos_ == start && is_continue_only(cp))) return false;
        pos_ += len;
        ascii = false;
      } else {
        break;
      }
    }
    const std::size_t len = pos_ - start;
    // Only a purely ASCII run of letters directly before a quote is tried as a prefix. Otherwise
    // the word is a name and the quote starts an unprefixed string next.
    if (ascii && pos_ < n_ && (s_[pos_] == '"' || s_[pos_] == '\'')) {
      const int prefix = string_prefix(s_ + start, len);
      if (prefix >= 0) return string(start, prefix);
    }
    const Tok kind = ascii ? keyword(s_ + start, len) : Tok::name;
    emit(kind, start, pos_);
    pending_newline_ = true;
    return true;
  }

  // Checks the escape sequence at s_[i] == '\\' of a non-raw literal.
  bool valid_escape(std::size_t i, bool bytes) const {
    const char e = s_at(i + 1);
    int digits = 0;
    if (e == 'x') digits = 2;
    if (!bytes && e == 'u') digits = 4;
    if (!bytes && e == 'U') digits = 8;
    if (digits > 0) {
      unsigned long v = 0;
      for (int k = 0; k < digits; ++k) {
        const char h = s_at(i + 2 + k);
        if (!is_hex(h)) return false;
        v = v * 16 + static_cast<unsigned long>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
      }
      return v <= 0x10FFFF;
    }
    if (!bytes && e == 'N') {
      if (s_at(i + 2) != '{') return false;
      std::size_t k = i + 3;
      // A \N name must hold 1 to 100 letters, digits, underscores, spaces or hyphens before its
      // '}'.
      while (k < n_ && k < i + 3 + 100 && s_[k] != '}') {
        const char c = s_[k];
        if (!(is_ascii_ident(static_cast<unsigned char>(c)) || c == ' ' || c == '-')) return false;
        ++k;
      }
      return k < n_ && s_[k] == '}' && k > i + 3;
    }
    return true;
  }

  // A string literal whose prefix starts at `start`; pos_ is on the quote.
  bool string(std::size_t start, int prefix) {
    const char q = s_[pos_];
    // Three equal quote characters open a triple-quoted literal. An empty literal followed by
    // something else stays single-quoted.
    const bool triple = pos_ + 2 < n_ && s_[pos_ + 1] == q && s_[pos_ + 2] == q;
    const bool raw = (prefix & kStrRaw) != 0;
    const bool bytes = (prefix & kStrBytes) != 0;
    if (prefix & 4) return fstring_start(start, q, triple, raw);
    // The token records the line where the literal starts, even if it spans several lines.
    const std::uint32_t first_line = line_;
    pos_ += triple ? 3 : 1;
    for (;;) {
      // Fast skip over ordinary characters.
      while (pos_ < n_) {
        const auto c = static_cast<unsigned char>(s_[pos_]);
        // The scan stops only at characters that need a decision: the quote, a backslash, a line
        // end, or a byte of 0x80 or above inside bytes.
        if (c == static_cast<unsigned char>(q) || c == '\\' || c == '\n' || (bytes && c >= 0x80)) break;
        ++pos_;
      }
      if (pos_ >= n_) return false;
      const char c = s_[pos_];
      if (c == q) {
        if (!triple) {
          ++pos_;
          break;
        }
        // Inside a triple-quoted literal a single quote character is content.
        if (s_at(pos_ + 1) == q && s_at(pos_ + 2) == q) {
          pos_ += 3;
          break;
        }
        ++pos_;
      } else if (c == '\n') {
        if (!triple) return false;
        ++line_, ++pos_;
      } else if (c == '\\') {
        if (pos_ + 1 >= n_) return false;
        if (!raw && !valid_escape(pos_, bytes)) return false;
        if (s_[pos_ + 1] == '\n') ++line_;
        pos_ += 2;
      } else {
        return false;  // non-ASCII in bytes
      }
    }
    out_.push_back(Token{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(pos_), first_line,
                         Tok::string, static_cast<std::uint8_t>(prefix & (kStrBytes | kStrRaw))});
    pending_newline_ = true;
    return true;
  }

  bool fstring_start(std::size_t start, char q, bool triple, bool raw) {
    int fstrings = 0;
    // Only text entries count as f-strings for the nesting limit. Fields and specs count only
    // towards kMaxModes.
    for (int i = 0; i < modes_depth_; ++i) fstrings += modes_[i].field ? 0 : 1;
    if (fstrings >= kMaxFStrings || modes_depth_ >= kMaxModes) return false;
    pos_ += triple ? 3 : 1;
    emit(Tok::fstring_start, start, pos_);
    pending_newline_ = true;
    modes_[modes_depth_++] = Mode{false, false, triple, raw, q, 0, 0};
    return true;
  }

  // Literal text of an f-string or of a format spec, up to the next
  // replacement field, the end of the field or the closing quote.
  bool fstring_text() {
    Mode& m = modes_[modes_depth_ - 1];
    // fs walks down to the nearest f-string text entry, whose quote, triple and raw flags apply
    // even when m is a format spec.
    int fs = modes_depth_ - 1;
    while (modes_[fs].field) --fs;
    const Mode& f = modes_[fs];
    for (;;) {
      if (pos_ >= n_) return false;
      const char c = s_[pos_];
      if (c == f.quote && (!f.triple || (s_at(pos_ + 1) == c && s_at(pos_ + 2) == c))) {
        // A closing quote reached inside a spec means a field was left open.
        if (m.field) return false;  // a field left open
        emit(Tok::fstring_end, pos_, pos_ + (f.triple ? 3 : 1));
        pos_ += f.triple ? 3 : 1;
        --modes_depth_;
        return true;
      }
      if (c == '\n') {
        // A line end in literal text is allowed only in triple-quoted f-strings, but it is always
        // allowed inside a format spec.
        if (!f.triple && !m.field) return false;
        ++line_, ++pos_;
      } else if (c == '\\') {
        if (pos_ + 1 >= n_) return false;
        const char e = s_[pos_ + 1];
        if (!f.raw && !valid_escape(pos_, false)) return false;
        // The brace after \N{...} belongs to the escape and must not open a field. valid_escape
        // already made sure it exists.
        if (!f.raw && e == 'N') {
          while (s_[pos_] != '}') ++pos_;  // valid_escape saw the closing brace
          ++pos_;
        } else if (e == '{' || e == '}') {
          // Only the backslash is consumed, so the next round still treats the brace as a brace.
          ++pos_;
        } else {
          if (e == '\n') ++line_;
          pos_ += 2;
        }
      } else if (c == '{') {
        // In text, "{{" is a literal brace.
        if (!m.field && s_at(pos_ + 1) == '{') {  // in a format spec every '{' opens a field
          pos_ += 2;
          continue;
        }
        // Fields in f-string text are level 0, and a field inside a spec is one level deeper. In
        // f"{a:{b}}", for example, a is level 0 and b is level 1.
        const int level = m.field ? m.spec_level + 1 : 0;
        if (level > kMaxSpecNesting || modes_depth_ >= kMaxModes || !push_bracket('{')) return false;
        emit(Tok::lbrace, pos_, pos_ + 1);
        ++pos_;
        // The bracket depth is stored after the push so that the check in token() can recognise
        // this field's closing brace.
        modes_[modes_depth_++] = Mode{true, false, false, false, 0, brackets_depth_, level};
        return true;
      } else if (c == '}') {
        if (m.field) {  // the end of the field whose format spec this is
          emit(Tok::rbrace, pos_, pos_ + 1);
          ++pos_;
          // This pops the '{' that push_bracket stored for the field, because the '}' here does
          // not go through token().
          --brackets_depth_;
          --modes_depth_;
          return true;
        }
        // In text, "}}" is a literal brace and a lone '}' is an error.
        if (s_at(pos_ + 1) != '}') return false;  // a single '}'
        pos_ += 2;
      } else {
        ++pos_;
      }
    }
  }

  // Numbers: decimal, hexadecimal, octal, binary, floats, imaginary.
  bool digits(bool (*ok)(char)) {
    // One or more digits with single underscores between them.
    if (pos_ >= n_ || !ok(s_[pos_])) return false;
    for (;;) {
      while (pos_ < n_ && ok(s_[pos_])) ++pos_;
      // Underscores may only separate digits, so "1__0" and "1_" both fail.
      if (pos_ < n_ && s_[pos_] == '_') {
        ++pos_;
        if (pos_ >= n_ || !ok(s_[pos_])) return false;
        continue;
      }
      return true;
    }
  }

  // What may follow a number: not a letter, digit or underscore, except
  // for the keywords Python still accepts glued to a number.
  bool number_end() const {
    if (pos_ >= n_) return true;
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (!is_ascii_ident(c) && c < 0x80) return true;
    auto starts = [&](const char* kw) {
      const std::size_t len = std::strlen(kw);
      return pos_ + len <= n_ && std::memcmp(s_ + pos_, kw, len) == 0;
    };
    // For example, "1if x else 2" is accepted, while "1abc" is refused.
    return starts("and") || starts("else") || starts("for") || starts("if") || starts("in") ||
           starts("is") || starts("not") || starts("or");
  }

  bool number() {
    const std::size_t start = pos_;
    auto dec = [](char c) { return is_digit(c); };
    if (s_[pos_] == '0' && pos_ + 1 < n_) {
      const char x = static_cast<char>(s_[pos_ + 1] | 0x20);
      bool (*ok)(char) = nullptr;
      if (x == 'x') ok = [](char c) { return is_hex(c); };
      if (x == 'o') ok = [](char c) { return c >= '0' && c <= '7'; };
      if (x == 'b') ok = [](char c) { return c == '0' || c == '1'; };
      if (ok != nullptr) {
        pos_ += 2;
        // One underscore may follow the base prefix, as in 0x_ff.
        if (pos_ < n_ && s_[pos_] == '_') ++pos_;
        if (!digits(ok)) return false;
        // A decimal digit right after octal or binary digits (as in 0o8 or 0b2) is an error.
        if (pos_ < n_ && is_digit(s_[pos_])) return false;  // 0b2, 0o8
        if (!number_end()) return false;
        return finish_number(start);
      }
    }
    if (s_[pos_] != '.') {
      const bool leading_zero = s_[pos_] == '0';
      if (!digits(dec)) return false;
      bool nonzero = false;
      if (leading_zero) {
        // A decimal number with a leading zero may not contain other nonzero digits unless it is a
        // float or imaginary. "0777" is refused, but "00", "0777.5" and "0777j" pass.
        for (std::size_t i = start; i < pos_; ++i) nonzero = nonzero || (s_[i] != '0' && s_[i] != '_');
      }
      const char c = s_at(pos_);
      const bool is_float = c == '.' || (c | 0x20) == 'e' || (c | 0x20) == 'j';
      if (leading_zero && nonzero && !is_float) return false;  // 0777
      if (c == '.') {
        ++pos_;
        // "1." is a float even with no digits after the point.
        if (pos_ < n_ && is_digit(s_[pos_]) && !digits(dec)) return false;
      }
    } else {
      ++pos_;
      if (!digits(dec)) return false;
    }
    if (pos_ < n_ && (s_[pos_] | 0x20) == 'e') {
      const std::size_t e = pos_;
      ++pos_;
      if (pos_ < n_ && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= n_ || !is_digit(s_[pos_])) {
        // "1else": the e starts a keyword
        pos_ = e;
        if (!number_end()) return false;
        return finish_number(start);
      }
      if (!digits(dec)) return false;
    }
    if (pos_ < n_ && (s_[pos_] | 0x20) == 'j') ++pos_;
    if (!number_end()) return false;
    // The loop runs only when the token is longer than the limit. Any letter, such as x or b in a
    // base prefix, or a point or exponent, means it is not a plain decimal integer.
    if (pos_ - start > kMaxIntDigits) {
      // Python converts a decimal integer of more than 4300 digits with an error.
      std::size_t count = 0;
      bool integer = true;
      for (std::size_t i = start; i < pos_; ++i) {
        count += is_digit(s_[i]) ? 1 : 0;
        integer = integer && (is_digit(s_[i]) || s_[i] == '_');
      }
      if (integer && count > kMaxIntDigits) return false;
    }
    return finish_number(start);
  }

  bool finish_number(std::size_t start) {
    emit(Tok::number, start, pos_);
    pending_newline_ = true;
    return true;
  }

  // The stack size is 608 entries. fstring_start and fstring_text check the depth against it
  // before each push.
  static constexpr int kMaxModes = kMaxFStrings * (kMaxSpecNesting + 2) + 8;

  const char* s_;
  std::size_t n_;
  std::vector<Token>& out_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  bool at_line_start_ = true;
  bool pending_newline_ = false;
  // Index 0 holds the module level, column 0, which run sets, and the deepest index used is
  // kMaxIndent - 1.
  int indents_[kMaxIndent + 1];
  int alt_indents_[kMaxIndent + 1];
  int indent_depth_ = 0;
  // Holds the opening characters so that each closer can be matched against the innermost one.
  char brackets_[kMaxBrackets];
  int brackets_depth_ = 0;
  Mode modes_[kMaxModes];
  int modes_depth_ = 0;
};

}  // namespace

bool tokenize(std::string_view source, std::vector<Token>& out) {
  // The limit keeps offsets within the uint32 fields of Token.
  if (source.size() >= UINT32_MAX) return false;
  // Python refuses NUL characters anywhere in source, strings included.
  if (std::memchr(source.data(), '\0', source.size()) != nullptr) return false;
  // The lexer clears out before writing, and on failure out holds the tokens made up to the error.
  Lexer lexer(source, out);
  return lexer.run();
}

}  // namespace brivet::python
