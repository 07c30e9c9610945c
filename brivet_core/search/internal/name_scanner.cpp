/*
 * Walks text whose comments and strings are already blanked, byte by byte, and reports each
 * identifier as an Occurrence with its line, the name that qualifies it and whether it reads as a
 * call or a definition. A language's Names decide which bytes make a name, which keywords define
 * the name after them and which of the paren, lisp or command tests tells a call. The only state
 * carried from one name to the next is the line number and the word before it. scan_names makes a
 * NameScanner that holds its Names by reference, so the Names must outlive the call.
 */
#include "brivet_core/search/internal/name_scanner.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "brivet_core/search/internal/ascii_text.h"

namespace brivet::search::internal {
namespace {

// Folds ASCII letters only; bytes >= 0x80 and all other bytes stay as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `word` is folded, so keywords must be given in lower case: with fold_case, "DEF" equals
// "def", but a keyword "Def" never matches anything.
bool equals_word(std::string_view word, std::string_view keyword, bool fold_case) {
  if (word.size() != keyword.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if ((fold_case ? lower(word[k]) : word[k]) != keyword[k]) return false;
  }
  return true;
}

// Keywords that introduce the name they stand before as a definition.
bool shared_defining_keyword(std::string_view w) {
  // Matched exactly; defining() tries a lowered copy itself when fold_case is set.
  static const std::unordered_set<std::string_view> words = {
      "def", "class", "function", "func", "fn", "struct", "interface", "enum", "trait", "type", "module",
      "object", "record", "union", "namespace", "impl", "protocol", "sub", "macro_rules"};
  return words.count(w) > 0;
}

class NameScanner {
 public:
  explicit NameScanner(const Names& r) : r_(r) {}

  // With non_ascii, every byte >= 0x80 counts, so a UTF-8 name is read whole rather than cut at
  // its first such byte.
  bool start(char c) const {
    const auto u = static_cast<unsigned char>(c);
    return ascii_alpha(c) || c == '_' || contains(r_.start_extra, c) || (r_.non_ascii && u >= 0x80);
  }
  bool inner(char c) const { return start(c) || ascii_digit(c) || contains(r_.inner_extra, c); }

  bool keyword_in(std::string_view word, const std::vector<std::string_view>& words) const {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view k) { return equals_word(word, k, r_.fold_case); });
  }
  // `word` is the word before a name, and empty when anything else came between, so an empty word
  // never makes a definition.
  bool defining(std::string_view word) const {
    if (word.empty()) return false;
    if (shared_defining_keyword(word)) return true;
    // Only a word that begins with a capital is lowered and looked up again, so with fold_case
    // "Class" and "DEF" match the shared set.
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
    // "make = 1" assigns to make rather than running it.
    if (after < code.size() && code[after] == '=') return false;  // an assignment
    std::size_t k = i;
    while (k > 0 && (code[k - 1] == ' ' || code[k - 1] == '\t')) --k;
    // The name begins a command at the start of the text or right after a newline, ';', '|', '&',
    // an opening bracket or a backquote, with blanks skipped.
    if (k == 0 || contains("\n;|&({`[", code[k - 1])) return true;
    // Otherwise the word just before must be one of `leading`: in "then make" make is a command,
    // in "echo make" it is not.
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
      // A byte that follows a name byte is the middle of a name, so "1x" gives no name at all: '1'
      // cannot start one, and 'x' follows it. With a prefix, only a name right after that byte is
      // read.
      if (!start(c) || (i > 0 && inner(code[i - 1])) || (r_.prefix && (i == 0 || code[i - 1] != r_.prefix))) {
        // Any byte but a blank, '.' (or '(' with open_paren_keeps_word) cuts the link to the word
        // before. A newline returns above and does not cut it, so "(define (name" and a defining
        // word at a line's end still mark the next name.
        if (c != ' ' && c != '\t' && c != '.' && !(r_.open_paren_keeps_word && c == '(')) previous_word = {};
        ++i;
        continue;
      }
      std::size_t j = i;
      for (;;) {
        while (j < code.size() && inner(code[j])) ++j;
        // "Get-Item" is one name with dash_joins; "a-1" and "a - b" are not, since a letter must
        // follow the dash.
        if (r_.dash_joins && j + 1 < code.size() && code[j] == '-' && ascii_alpha(code[j + 1])) {
          ++j;
          continue;
        }
        break;
      }
      // With '!' among the suffixes, "save!" is one name while "a!=b" gives only "a", so the byte
      // stays part of an operator.
      if (j < code.size() && contains(r_.suffixes, code[j]) && !(j + 1 < code.size() && code[j + 1] == '=')) ++j;
      const std::string_view word = code.substr(i, j - i);
      Occurrence o;
      o.name = word;
      o.qualifier = qualifier_before(code, i);
      o.line = line;
      std::size_t after = j;
      while (after < code.size() && (code[after] == ' ' || code[after] == '\t')) ++after;
      o.call = after < code.size() && code[after] == '(';
      // Whitespace including newlines is skipped back, so "(\n  foo" makes foo a call.
      if (!o.call && r_.calls == Calls::lisp) {
        std::size_t k = i;
        while (k > 0 && (code[k - 1] == ' ' || code[k - 1] == '\t' || code[k - 1] == '\n')) --k;
        o.call = k > 0 && code[k - 1] == '(';
      }
      if (!o.call && r_.calls == Calls::command) o.call = at_command_start(code, i, j);
      if (!o.call && !r_.call_words.empty()) o.call = keyword_in(previous_word, r_.call_words);
      // With a prefix every name read is a call, since only prefixed names get here.
      if (r_.prefix) o.call = true;
      o.definition = defining(previous_word);
      visit(o);
      // Each name becomes the word before the next: in "struct Foo Bar", Foo is a definition and
      // Bar is not.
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
    // The two-byte separators are tried before the one-byte ones, and blanks may stand around any
    // of them: "a -> b" and "a.b" both give "a". When a non-name byte stands before the separator,
    // as in "f().b", the qualifier is empty.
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

}  // namespace

// A new scanner per call: nothing is kept between scans.
void scan_names(std::string_view blanked, const Names& names, const std::function<void(const Occurrence&)>& visit) {
  NameScanner(names).scan(blanked, visit);
}

}  // namespace brivet::search::internal
