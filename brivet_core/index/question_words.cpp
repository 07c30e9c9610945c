/*
 * Small word tests for reading code names out of a plain-English question: identifier characters,
 * a fixed list of symbol-kind words, a shape test for code-like words, and the long lower-cased
 * words the file-level lookup searches for.
 */
#include "brivet_core/index/question_words.h"

#include <algorithm>
#include <iterator>

#include "util/text.h"

namespace brivet {

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

bool is_symbol_kind_word(std::string_view lowered) {
  static constexpr std::string_view kKindWords[] = {"class",     "function", "method", "def",      "func",
                                                    "struct",    "interface", "type",  "symbol",   "constant",
                                                    "enum",      "trait",    "variable", "fn"};
  return std::find(std::begin(kKindWords), std::end(kKindWords), lowered) != std::end(kKindWords);
}

bool looks_like_code(std::string_view w) {
  if (w.find('_') != std::string_view::npos || w.find('.') != std::string_view::npos) return true;
  for (std::size_t i = 1; i < w.size(); ++i) {
    // A lower-case letter directly followed by an upper-case one marks camelCase, so "getName"
    // matches at 'N', while "HTTP" or "Name" alone do not.
    if (w[i] >= 'A' && w[i] <= 'Z' && w[i - 1] >= 'a' && w[i - 1] <= 'z') return true;
  }
  return false;
}

std::vector<std::string> lookup_terms(std::string_view question) {
  std::vector<std::string> terms;
  for (auto& word : text::split_whitespace(text::lower(question))) {
    // Words of three characters or fewer, such as "how" or "the", are dropped, while "does" is
    // kept.
    if (text::char_count(word) > 3) terms.push_back(std::move(word));
  }
  return terms;
}

}  // namespace brivet
