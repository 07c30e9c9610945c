#include "brivet_core/index/scanners/code_text.h"

#include <algorithm>
#include <array>
#include <vector>

namespace brivet::scanners {
namespace {

bool is_word_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == '_' || c == '$' ||
         u >= 0x80;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Words after which a "/" opens a regular expression instead of dividing.
bool regex_may_follow_word(std::string_view word) {
  static constexpr std::array<std::string_view, 14> words = {
      "return", "typeof", "instanceof", "in", "of", "new", "delete", "void", "throw", "case", "do", "else", "yield",
      "await"};
  for (const auto w : words) {
    if (word == w) return true;
  }
  return false;
}

class Blanker {
 public:
  Blanker(std::string_view text, CodeSyntax syntax) : in_(text), out_(text), syntax_(syntax) {}

  std::string run() {
    while (i_ < in_.size()) step();
    return std::move(out_);
  }

 private:
  char at(std::size_t k) const { return k < in_.size() ? in_[k] : '\0'; }

  void blank(std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to && k < out_.size(); ++k) {
      if (out_[k] != '\n') out_[k] = ' ';
    }
  }

  // A literal from the delimiter at i_ to the same delimiter; escapes skip a
  // character; `multiline` literals run past line ends. Blanks the inside
  // and moves past the closing delimiter (or to the line end or text end).
  void literal(bool escapes, bool multiline) {
    const char quote = in_[i_];
    std::size_t k = i_ + 1;
    while (k < in_.size()) {
      const char c = in_[k];
      if (escapes && c == '\\') {
        k += 2;
      } else if (c == quote) {
        blank(i_ + 1, k);
        i_ = k + 1;
        return;
      } else if (c == '\n' && !multiline) {
        break;
      } else {
        ++k;
      }
    }
    k = std::min(k, in_.size());
    blank(i_ + 1, k);
    i_ = k;
  }

  // The text of a template from k on, blanked up to its closing "`" (kept)
  // or up to a "${" (blanked too), after which code follows.
  void template_from(std::size_t k) {
    const std::size_t start = k;
    while (k < in_.size()) {
      const char c = in_[k];
      if (c == '\\') {
        k += 2;
      } else if (c == '`') {
        blank(start, k);
        i_ = k + 1;
        last_ = '`';
        return;
      } else if (c == '$' && at(k + 1) == '{') {
        blank(start, k + 2);
        open_templates_.push_back(0);
        i_ = k + 2;
        last_ = '{';
        return;
      } else {
        ++k;
      }
    }
    blank(start, in_.size());
    i_ = in_.size();
  }

  // A regular-expression literal from the "/" at i_: "/" inside a [...]
  // class does not close it.
  void regex_literal() {
    std::size_t k = i_ + 1;
    bool in_class = false;
    while (k < in_.size() && in_[k] != '\n') {
      const char c = in_[k];
      if (c == '\\') {
        k += 2;
        continue;
      }
      if (in_class) {
        in_class = c != ']';
      } else if (c == '[') {
        in_class = true;
      } else if (c == '/') {
        blank(i_ + 1, k);
        i_ = k + 1;
        last_ = '/';
        return;
      }
      ++k;
    }
    k = std::min(k, in_.size());
    blank(i_ + 1, k);
    i_ = k;
  }

  // Whether a "/" in code opens a regular expression, judged by the code
  // before it: after a value (a name, a number, ")", "]", a literal) it divides.
  bool regex_allowed() const {
    if (last_ == '\0') return true;
    if (is_word_char(last_)) {
      std::size_t s = last_at_ + 1;
      while (s > 0 && is_word_char(in_[s - 1])) --s;
      if (s > 0 && in_[s - 1] == '.') return false;
      return regex_may_follow_word(in_.substr(s, last_at_ + 1 - s));
    }
    switch (last_) {
      case ')': case ']': case '\'': case '"': case '`': case '/': case '<':
        return false;
      case '>':  // after "=>" a body may start with one; after a tag or a comparison it divides
        return last_at_ > 0 && in_[last_at_ - 1] == '=';
      default:
        return true;
    }
  }

  void step() {
    const char c = in_[i_];
    const char next = at(i_ + 1);
    if (c == '/' && next == '/') {
      std::size_t end = in_.find('\n', i_);
      if (end == std::string_view::npos) end = in_.size();
      blank(i_, end);
      i_ = end;
      return;
    }
    if (c == '/' && next == '*') {
      std::size_t end = in_.find("*/", i_ + 2);
      end = end == std::string_view::npos ? in_.size() : end + 2;
      blank(i_, end);
      i_ = end;
      return;
    }
    const bool js = syntax_ == CodeSyntax::javascript;
    if (c == '"' || (c == '\'' && js)) {
      literal(/*escapes=*/true, /*multiline=*/false);
      last_ = c;
      last_at_ = i_ - 1;
      return;
    }
    if (!js && c == '\'') {  // a rune
      literal(/*escapes=*/true, /*multiline=*/false);
      last_ = c;
      return;
    }
    if (!js && c == '`') {  // a raw string
      literal(/*escapes=*/false, /*multiline=*/true);
      last_ = c;
      return;
    }
    if (js && c == '`') {
      template_from(i_ + 1);
      last_at_ = i_ - 1;
      return;
    }
    if (js && c == '/' && regex_allowed()) {
      regex_literal();
      last_at_ = i_ - 1;
      return;
    }
    if (!open_templates_.empty()) {
      if (c == '{') {
        ++open_templates_.back();
      } else if (c == '}' && open_templates_.back()-- == 0) {  // the "}" closing a ${...}
        open_templates_.pop_back();
        blank(i_, i_ + 1);
        template_from(i_ + 1);
        last_at_ = i_ - 1;
        return;
      }
    }
    if (!is_space(c)) {
      last_ = c;
      last_at_ = i_;
    }
    ++i_;
  }

  std::string_view in_;
  std::string out_;
  CodeSyntax syntax_;
  std::size_t i_ = 0;
  char last_ = '\0';          // the last character of code seen, not white space
  std::size_t last_at_ = 0;   // and where it stands
  std::vector<int> open_templates_;  // for each ${...} we are in, the braces open inside it
};

}  // namespace

std::string blank_non_code(std::string_view text, CodeSyntax syntax) { return Blanker(text, syntax).run(); }

std::string_view original_group(std::string_view original, const RegexMatch& m, std::size_t g, std::size_t base) {
  return original.substr(base + m.start(g), m.end(g) - m.start(g));
}

std::string with_bracket_groups(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const auto piece : pieces) out += piece;
  out += "(?(DEFINE)";
  out += R"re((?<par>\((?&plist)\)))re";
  out += R"re((?<plist>(?:[^()]++|(?&par))*+))re";
  out += R"re((?<brk>\[(?:[^\[\]]++|(?&brk))*+\]))re";
  out += R"re((?<brc>\{(?:[^{}]++|(?&brc))*+\}))re";
  out += R"re((?<ang><(?:=>|[^<>;{}()=]++|=|(?&ang)|(?&par)|(?&brc))*+>))re";
  out += ")";
  return out;
}

std::size_t find_top_level(std::string_view text, char c, bool angles) {
  int depth = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char ch = text[k];
    if (ch == c && depth == 0) return k;
    if (ch == '(' || ch == '[' || ch == '{' || (angles && ch == '<')) {
      ++depth;
    } else if (ch == ')' || ch == ']' || ch == '}' || (angles && ch == '>' && (k == 0 || text[k - 1] != '='))) {
      if (depth > 0) --depth;
    }
  }
  return std::string_view::npos;
}

std::vector<std::string_view> split_top_level(std::string_view text, char separator, bool angles) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = find_top_level(text, separator, angles);
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  pieces.push_back(text);
  return pieces;
}

}  // namespace brivet::scanners
