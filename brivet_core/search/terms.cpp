/*
 * Turns free text into search terms. for_each_term scans the text for runs of word characters,
 * drops any run longer than kMaxIdentifier, and has split_identifier cut each run at underscores
 * and at case and digit boundaries. Each part is lower-cased, dropped if it starts with a digit or
 * is a stopword, and otherwise stemmed in place. When a run has several parts, the lower-cased
 * parts joined by "_" follow as one more term. identifier_parts uses the same split but keeps
 * every part unstemmed, and stem() and is_stopword() expose the per-word steps.
 */
#include "brivet_core/search/terms.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace brivet::search {
namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Longer identifiers are encoded data, not words.
constexpr std::size_t kMaxIdentifier = 64;

// Sorted for binary search.
constexpr std::array<std::string_view, 104> kStopwords = {
    "a",     "about", "after",  "all",   "also",  "am",    "an",    "and",   "any",   "are",   "as",    "at",
    "be",    "been",  "being",  "but",   "by",    "can",   "could", "did",   "do",    "does",  "doing", "done",
    "each",  "else",  "for",    "from",  "had",   "has",   "have",  "having", "he",   "her",   "here",  "him",
    "his",   "how",   "i",      "if",    "in",    "into",  "is",    "it",    "its",   "just",  "me",    "more",
    "most",  "my",    "no",     "not",   "of",    "on",    "once",  "only",  "or",    "other", "our",   "out",
    "over",  "own",   "please", "same",  "she",   "should", "so",   "some",  "such",  "than",  "that",  "the",
    "their", "them",  "then",   "there", "these", "they",  "this",  "those", "through", "to",  "too",   "under",
    "until", "up",    "us",     "very",  "was",   "we",    "were",  "what",  "when",  "where", "which", "while",
    "who",   "whom",  "why",    "will",  "with",  "would", "you",   "your"};
constexpr std::size_t kLongestStopword = 7;

bool ends_with(const char* s, std::size_t n, std::string_view end) {
  return n >= end.size() && std::memcmp(s + n - end.size(), end.data(), end.size()) == 0;
}

// The stem of the lower-case word s[0, n), written over it; returns its length.
std::size_t stem_in_place(char* s, std::size_t n) {
  // Words of three letters or fewer ("bus"), and words ending in a digit or underscore, are
  // returned unchanged.
  if (n <= 3 || !is_lower(s[n - 1])) return n;
  // The length check keeps "ties" out of this branch; the plain "s" rule below takes it to "tie".
  // "queries" becomes "queri", which the y-to-i step below also makes of "query", so the two meet.
  if (ends_with(s, n, "ies") && n > 4) {
    s[n - 3] = 'i';
    n -= 2;
  } else if (ends_with(s, n, "sses")) {
    n -= 2;
  } else if (ends_with(s, n, "es") && (ends_with(s, n, "ches") || ends_with(s, n, "shes") || ends_with(s, n, "xes"))) {
    n -= 2;
  } else if (s[n - 1] == 's' && !ends_with(s, n, "ss") && !ends_with(s, n, "us") && !ends_with(s, n, "is")) {
    --n;
  }
  // Requiring more than five letters keeps short words such as "bring" whole; "parsing" becomes
  // "pars".
  if (n > 5 && ends_with(s, n, "ing")) {
    n -= 3;
  } else if (n > 4 && ends_with(s, n, "ed") && !ends_with(s, n, "eed")) {
    n -= 2;
  }
  if (n > 3 && s[n - 1] == 'y') s[n - 1] = 'i';
  // Dropping a final "e" lets "parse" and "parsed" both reach "pars", the stem of "parsing".
  if (n > 3 && s[n - 1] == 'e') --n;
  // "running" -> "runn" -> "run"
  if (n > 3 && s[n - 1] == s[n - 2] && !is_digit(s[n - 1]) && s[n - 1] != 's' && s[n - 1] != 'l') --n;
  return n;
}

// Calls part(begin, end) for each part of an identifier, in order.
template <typename Part>
void split_identifier(std::string_view id, Part&& part) {
  // Keeps a part open from `begin` and reports it when a separator, a boundary or the end closes
  // it; underscores and non-word characters are never inside a part.
  std::size_t begin = 0;
  bool open = false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (!is_word_char(c) || c == '_') {
      if (open) part(begin, i);
      open = false;
      continue;
    }
    if (open) {
      const char prev = id[i - 1];
      const bool next_lower = i + 1 < id.size() && is_lower(id[i + 1]);
      // aB, a1, 1a; and the last capital of an acronym before a word: HTTPResponse.
      if ((is_upper(c) && (is_lower(prev) || is_digit(prev))) || (is_digit(c) != is_digit(prev)) ||
          (is_upper(c) && is_upper(prev) && next_lower)) {
        // On "HTTPResponse", at 'R' the previous letter is upper case and the next one lower, so
        // "HTTP" closes and "Response" starts at 'R'.
        part(begin, i);
        begin = i;
      }
    } else {
      begin = i;
      open = true;
    }
  }
  if (open) part(begin, id.size());
}

}  // namespace

// Unlike for_each_term, keeps stopwords and digit parts and does not stem.
std::vector<std::string> identifier_parts(std::string_view id) {
  std::vector<std::string> parts;
  split_identifier(id, [&](std::size_t b, std::size_t e) {
    std::string p(id.substr(b, e - b));
    for (char& c : p) c = lower(c);
    parts.push_back(std::move(p));
  });
  return parts;
}

std::string stem(std::string_view w) {
  std::string s(w);
  s.resize(stem_in_place(s.data(), s.size()));
  return s;
}

bool is_stopword(std::string_view w) {
  // kLongestStopword is the length of "through"; longer words skip the search. The binary search
  // depends on kStopwords staying sorted.
  if (w.size() > kLongestStopword) return false;
  return std::binary_search(kStopwords.begin(), kStopwords.end(), w);
}

void for_each_term(std::string_view text, const std::function<void(std::string_view)>& term) {
  // Parts and the whole identifier are built in place: no allocation per word.
  char whole[2 * kMaxIdentifier];
  char part[kMaxIdentifier];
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
    // An over-long identifier gives no terms at all, not even its parts.
    if (id.size() > kMaxIdentifier) continue;
    std::size_t parts = 0, kept = 0, whole_size = 0;
    bool first_is_digit = false;
    split_identifier(id, [&](std::size_t b, std::size_t e) {
      const std::size_t n = e - b;
      // Every part, including digits and stopwords, goes into `whole`, so the joined term keeps
      // them.
      if (parts > 0) whole[whole_size++] = '_';
      for (std::size_t k = 0; k < n; ++k) part[k] = whole[whole_size + k] = lower(id[b + k]);
      whole_size += n;
      if (parts++ == 0) first_is_digit = is_digit(part[0]);
      if (is_digit(part[0]) || is_stopword(std::string_view(part, n))) return;
      // Stemming happens in `part` after the copy to `whole`, so the joined term stays unstemmed.
      // "parseHTTPResponse" gives "pars", "http", "respons", then "parse_http_response".
      term(std::string_view(part, stem_in_place(part, n)));
      ++kept;
    });
    // Only a split identifier gives a joined term; a one-part word such as "handler" is emitted
    // once, stemmed.
    if (parts > 1) {
      term(std::string_view(whole, whole_size));
    } else if (kept == 0 && parts == 1 && !first_is_digit && id.front() == '_') {
      // A stopword made a name in code ("_not") is still a name.
      term(std::string_view(whole, whole_size));
    }
  }
}

// Collects for_each_term's output, one string per call, repeats and order kept.
std::vector<std::string> terms_of(std::string_view text) {
  std::vector<std::string> out;
  for_each_term(text, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

}  // namespace brivet::search
