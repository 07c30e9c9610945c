// Code-aware terms: the words a search matches on, taken alike from code,
// comments, docstrings and questions. An identifier gives its parts
// (snake_case, camelCase and digits split, lower-cased, lightly stemmed)
// and, when it has more than one part, itself whole ("url_for" gives "url",
// "for" and "url_for"). Stopwords are left out. Pure functions.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brivet::search {

// The lower-cased parts of an identifier: "parseHTTPResponse2" gives
// "parse", "http", "response", "2"; "__init__" gives "init".
std::vector<std::string> identifier_parts(std::string_view identifier);

// A light English stemmer for lower-case words: plural and verb endings
// ("handlers" -> "handler", "parsing" -> "pars", "copies" -> "copi"), so
// that the forms of one word meet. Short words are kept as they are.
std::string stem(std::string_view lowered);

// English function words and the few words every question holds.
bool is_stopword(std::string_view lowered);

// The characters of the identifiers that for_each_term splits into terms.
inline bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Calls `term` with every term of `text` in order (repeats included).
void for_each_term(std::string_view text, const std::function<void(std::string_view)>& term);

// The terms of `text`, in order, repeats included.
std::vector<std::string> terms_of(std::string_view text);

}  // namespace brivet::search
