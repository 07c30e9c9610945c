// Internal to the references index: ASCII character classes its lexers share.
#pragma once

#include <string_view>

namespace brivet::search::internal {

inline bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool ascii_word(char c) { return ascii_alpha(c) || ascii_digit(c) || c == '_'; }
// Whether `c` (never '\0') is one of `set`.
inline bool contains(std::string_view set, char c) { return c != '\0' && set.find(c) != std::string_view::npos; }

}  // namespace brivet::search::internal
