#include "brivet_core/search/terms.h"

#include <algorithm>
#include <array>

namespace brivet::search {
namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_char(char c) { return is_lower(c) || is_upper(c) || is_digit(c) || c == '_'; }
char lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with(std::string_view w, std::string_view end) { return w.size() >= end.size() && w.ends_with(end); }

// Sorted for binary search.
constexpr std::array kStopwords = {
    "a",     "about", "after",  "all",   "also",  "am",    "an",    "and",   "any",   "are",   "as",    "at",
    "be",    "been",  "being",  "but",   "by",    "can",   "could", "did",   "do",    "does",  "doing", "done",
    "each",  "else",  "for",    "from",  "had",   "has",   "have",  "having", "he",   "her",   "here",  "him",
    "his",   "how",   "i",      "if",    "in",    "into",  "is",    "it",    "its",   "just",  "me",    "more",
    "most",  "my",    "no",     "not",   "of",    "on",    "once",  "only",  "or",    "other", "our",   "out",
    "over",  "own",   "please", "same",  "she",   "should", "so",   "some",  "such",  "than",  "that",  "the",
    "their", "them",  "then",   "there", "these", "they",  "this",  "those", "through", "to",  "too",   "under",
    "until", "up",    "us",     "very",  "was",   "we",    "were",  "what",  "when",  "where", "which", "while",
    "who",   "whom",  "why",    "will",  "with",  "would", "you",   "your"};

}  // namespace

std::vector<std::string> identifier_parts(std::string_view id) {
  std::vector<std::string> parts;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) parts.push_back(std::move(current));
    current.clear();
  };
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (!is_word_char(c) || c == '_') {
      flush();
      continue;
    }
    if (!current.empty()) {
      const char prev = id[i - 1];
      const bool next_lower = i + 1 < id.size() && is_lower(id[i + 1]);
      // aB, a1, 1a; and the last capital of an acronym before a word: HTTPResponse.
      if ((is_upper(c) && (is_lower(prev) || is_digit(prev))) || (is_digit(c) != is_digit(prev)) ||
          (is_upper(c) && is_upper(prev) && next_lower)) {
        flush();
      }
    }
    current += lower(c);
  }
  flush();
  return parts;
}

std::string stem(std::string_view w) {
  std::string s(w);
  if (s.size() <= 3 || !is_lower(s.back())) return s;
  if (ends_with(s, "ies") && s.size() > 4) {
    s.replace(s.size() - 3, 3, "i");
  } else if (ends_with(s, "sses")) {
    s.resize(s.size() - 2);
  } else if (ends_with(s, "es") && (ends_with(s, "ches") || ends_with(s, "shes") || ends_with(s, "xes"))) {
    s.resize(s.size() - 2);
  } else if (s.back() == 's' && !ends_with(s, "ss") && !ends_with(s, "us") && !ends_with(s, "is")) {
    s.pop_back();
  }
  if (s.size() > 5 && ends_with(s, "ing")) {
    s.resize(s.size() - 3);
  } else if (s.size() > 4 && ends_with(s, "ed") && !ends_with(s, "eed")) {
    s.resize(s.size() - 2);
  }
  if (s.size() > 3 && s.back() == 'y') s.back() = 'i';
  if (s.size() > 3 && s.back() == 'e') s.pop_back();
  // "running" -> "runn" -> "run"
  if (s.size() > 3 && s[s.size() - 1] == s[s.size() - 2] && !is_digit(s.back()) && s.back() != 's' &&
      s.back() != 'l') {
    s.pop_back();
  }
  return s;
}

bool is_stopword(std::string_view w) {
  return std::binary_search(kStopwords.begin(), kStopwords.end(), w,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

void for_each_term(std::string_view text, const std::function<void(std::string_view)>& term) {
  std::string whole;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_word_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_word_char(text[j])) ++j;
    const std::string_view id = text.substr(i, j - i);
    i = j;
    if (id.size() > 64) continue;  // encoded data, not a word
    const std::vector<std::string> parts = identifier_parts(id);
    std::size_t kept = 0;
    for (const std::string& p : parts) {
      if (is_digit(p.front()) || is_stopword(p)) continue;
      term(stem(p));
      ++kept;
    }
    if (parts.size() > 1) {
      whole.clear();
      for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) whole += '_';
        whole += parts[k];
      }
      term(whole);
    } else if (kept == 0 && parts.size() == 1 && !is_digit(parts[0].front()) && id.front() == '_') {
      // A stopword made a name in code ("_not") is still a name.
      term(parts[0]);
    }
  }
}

std::vector<std::string> terms_of(std::string_view text) {
  std::vector<std::string> out;
  for_each_term(text, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

}  // namespace brivet::search
