/*
 * Decodes UTF-8 with decode_utf8 and walks text code point by code point through for_each_cp,
 * which every helper here except split and join builds on. An ill-formed byte reaches the callback
 * alone, as one unit with ok false, so each helper decides per byte whether to keep, replace, drop
 * or count it. lower maps code points through the range-based to_lower and re-encodes them with
 * append_utf8.
 */
#include "util/text.h"

#include <cstdint>

namespace brivet::text {

// The lead byte fixes the length and the first payload bits; each continuation byte adds six bits.
// E2 82 AC gives len 3 and cp 0x2, then 0x82, then 0x20AC, which passes the 0x800 minimum. C0 80
// decodes to 0, below the two-byte minimum 0x80, so it is rejected as overlong.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

namespace {

bool is_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 ||
         c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Ranges instead of tables: ASCII and Latin-1 capitals add 32, with 0xD7 excluded. In Latin
// Extended-A the capital is the even member of each pair, except in 0x139–0x148 and 0x179–0x17E
// where it is odd, so 0x100 becomes 0x101 and 0x139 becomes 0x13A. Excluded and unlisted code
// points come back unchanged.
char32_t to_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;                 // Latin-1
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149 && c != 0x178) {
    const bool odd_block = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_block) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c == 0x178) return 0xFF;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;                // Greek
  if (c >= 0x410 && c <= 0x42F) return c + 32;                               // Cyrillic
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

template <typename F>
void for_each_cp(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const std::size_t n = decode_utf8(s, i, cp);
    if (n == 0) {
      // Ill-formed input is reported one byte at a time, so the cut-short pair E2 82 yields two
      // bad units, not one.
      f(i, std::size_t{1}, false, char32_t{0});
      ++i;
    } else {
      f(i, n, true, cp);
      i += n;
    }
  }
}

}  // namespace

std::string trim(std::string_view s) {
  std::size_t begin = std::string_view::npos, end = 0;
  // Invalid bytes count as non-space, so they are kept. begin stays npos when every unit is white
  // space or the input is empty.
  for_each_cp(s, [&](std::size_t i, std::size_t n, bool ok, char32_t cp) {
    if (ok && is_space(cp)) return;
    if (begin == std::string_view::npos) begin = i;
    end = i + n;
  });
  if (begin == std::string_view::npos) return {};
  return std::string(s.substr(begin, end - begin));
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for_each_cp(s, [&](std::size_t i, std::size_t n, bool ok, char32_t cp) {
    if (!ok) {
      // Ill-formed bytes are copied as they are, not repaired.
      out.append(s.substr(i, n));
    } else if (cp < 0x80) {
      out += static_cast<char>(to_lower(cp));
    } else {
      append_utf8(to_lower(cp), out);
    }
  });
  return out;
}

// Standard UTF-8 encoding by range. For 0xE9 it emits 0xC0|(0xE9>>6) = 0xC3 and then
// 0x80|(0xE9&0x3F) = 0xA9.
void append_utf8(char32_t cp, std::string& out) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) {
  bool ok = true;
  for_each_cp(s, [&](std::size_t, std::size_t, bool good, char32_t) { ok = ok && good; });
  return ok;
}

std::string repair_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Each bad byte gets its own replacement, so one cut-short sequence can turn into several.
  for_each_cp(s, [&](std::size_t i, std::size_t n, bool ok, char32_t) {
    if (ok) {
      out.append(s.substr(i, n));
    } else {
      out += "\xEF\xBF\xBD";
    }
  });
  return out;
}

std::string drop_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for_each_cp(s, [&](std::size_t i, std::size_t n, bool ok, char32_t) {
    if (ok) out.append(s.substr(i, n));
  });
  return out;
}

std::vector<std::string> split_whitespace(std::string_view s) {
  std::vector<std::string> words;
  std::string current;
  for_each_cp(s, [&](std::size_t i, std::size_t n, bool ok, char32_t cp) {
    if (ok && is_space(cp)) {
      // clear() puts the moved-from string back into a known empty state before the next word
      // starts.
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(s.substr(i, n));
    }
  });
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t from = 0;;) {
    const std::size_t at = s.find(sep, from);
    // Each piece runs up to the next separator, or to the end for the last one. "a,,b" gives "a",
    // "" and "b", and an empty subject gives one empty piece.
    out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for_each_cp(s, [&](std::size_t, std::size_t, bool, char32_t) { ++count; });
  return count;
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t end = 0, count = 0;
  for_each_cp(s, [&](std::size_t i, std::size_t len, bool, char32_t) {
    // end keeps moving until n units have been seen. An ill-formed byte counts as one unit, and n
    // of 0 gives an empty string.
    if (count++ < n) end = i + len;
  });
  return std::string(s.substr(0, end));
}

}  // namespace brivet::text
