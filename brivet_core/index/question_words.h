// Word tests shared by the lookups that read a plain-English question for
// the names of code in it (the symbol-level lookup, the actions' arguments).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brivet {

// A character of an identifier: a letter, a digit, '_' or '$'.
bool is_identifier_char(char c);

// A lower-case word that says what kind of symbol its neighbour names:
// "class", "function", "method", "struct", "type", ...
bool is_symbol_kind_word(std::string_view lowered);

// A word that looks like code on its own: snake_case, camelCase or dotted.
bool looks_like_code(std::string_view word);

// The terms the file-level lookup searches for: the question's lower-cased
// words of more than three characters.
std::vector<std::string> lookup_terms(std::string_view question);

}  // namespace brivet
