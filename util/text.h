// Small text helpers shared by every component: trimming, case folding
// (ASCII and Unicode-aware lower case of UTF-8), UTF-8 repair.
// Also splitting at a character and joining with a separator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brivet::text {

// Removes leading and trailing white space (Unicode white space included).
std::string trim(std::string_view s);

// Lower-cases UTF-8 text the way Python's str.lower() does for the common
// scripts (ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic).
std::string lower(std::string_view s);

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Returns `s` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view s);

// Returns `s` with every ill-formed UTF-8 byte dropped.
std::string drop_invalid_utf8(std::string_view s);

// Splits on runs of white space, as Python's str.split() without arguments.
std::vector<std::string> split_whitespace(std::string_view s);

// The pieces of `s` between the `sep` characters, empty ones included (n
// separators give n + 1 pieces), as views into `s`.
std::vector<std::string_view> split(std::string_view s, char sep);

// The parts with `sep` between each two.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Appends code point `cp` as UTF-8 (U+FFFD for surrogates and values
// beyond U+10FFFF).
void append_utf8(char32_t cp, std::string& out);

// Number of Unicode code points in valid UTF-8 text.
std::size_t char_count(std::string_view s);

// Decodes the UTF-8 sequence at s[i] into `cp`; returns its length (1 for
// ASCII), or 0 when it is ill-formed, overlong, a surrogate or cut short.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp);

// The first `n` code points of UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n);

}  // namespace brivet::text
