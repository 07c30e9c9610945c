/*
 * Decodes Python string literal tokens into UTF-8 values and cleans docstrings.
 * decode_string_literal reads the prefix letters and the quote length, then hands the body to
 * unescape unless the literal is raw. Bytes and f-strings are only classified: their value stays
 * empty. clean_docstring works on code points from to_code_points, so that tab columns and
 * white-space tests see characters rather than bytes, and converts back with to_utf8 at the end.
 */
#include "brivet_core/index/python_string_literal.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "util/text.h"

namespace brivet::python {
namespace {

// UTF-8 to code points; an ill-formed byte becomes U+FFFD.
std::u32string to_code_points(std::string_view s) {
  // Reserving the byte count is enough, because the result never has more code points than the
  // input has bytes.
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0, min = 0;
    if (b0 < 0x80) {
      len = 1, cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    // A continuation byte or an invalid lead byte leaves len at 0, and a sequence cut off by the
    // end of the input fails the bounds test. Both become one U+FFFD that consumes a single byte.
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, values above U+10FFFF and surrogates are rejected. For example, C0 80
    // decodes to cp 0, which is below min 0x80. That gives U+FFFD for C0, and then a second U+FFFD
    // for the lone 80.
    if (ok && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    out += cp;
    i += len;
  }
  return out;
}

std::string to_utf8(const std::u32string& s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) text::append_utf8(c, out);
  return out;
}

// White space as Python's str.isspace() sees it.
bool is_py_space(char32_t c) {
  // The ranges cover TAB through CR and the separators 0x1C to 0x1F, as well as the Unicode
  // spaces.
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 ||
         c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly `digits` hex digits at `pos`; -1 when they are not there.
long read_hex(std::string_view s, std::size_t pos, int digits) {
  if (pos + digits > s.size()) return -1;
  long v = 0;
  for (int k = 0; k < digits; ++k) {
    const int h = hex_value(s[pos + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

std::string unescape(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    // A trailing lone backslash is copied as is.
    if (c != '\\' || i + 1 >= body.size()) {
      out += c;
      ++i;
      continue;
    }
    const char e = body[i + 1];
    std::size_t used = 2;
    switch (e) {
      case '\n': break;  // line continuation
      case '\\': out += '\\'; break;
      case '\'': out += '\''; break;
      case '"': out += '"'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x':
      case 'u':
      case 'U': {
        const int digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        const long v = read_hex(body, i + 2, digits);
        if (v < 0) {
          out.append(body.substr(i, 2));
        } else {
          text::append_utf8(static_cast<char32_t>(v), out);
          used = 2 + digits;
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          char32_t v = 0;
          // used counts from the backslash, so at most three octal digits are read. For example,
          // "\101" gives 65, which is 'A', with used = 4.
          used = 1;
          while (used < 4 && i + used < body.size() && body[i + used] >= '0' && body[i + used] <= '7') {
            v = v * 8 + (body[i + used] - '0');
            ++used;
          }
          text::append_utf8(v, out);
        } else {
          out.append(body.substr(i, 2));  // unknown escape (and \N{...}) kept as written
        }
    }
    i += used;
  }
  return out;
}

}  // namespace

StringLiteral decode_string_literal(std::string_view token) {
  StringLiteral lit;
  std::size_t p = 0;
  bool raw = false;
  while (p < token.size() && token[p] != '\'' && token[p] != '"') {
    switch (token[p]) {
      case 'r': case 'R': raw = true; break;
      case 'b': case 'B': lit.kind = LiteralKind::bytes; break;
      case 'f': case 'F': lit.kind = LiteralKind::formatted; break;
      default: break;
    }
    ++p;
  }
  // Bytes and f-strings return with an empty value. The same happens when no quote was found.
  if (lit.kind != LiteralKind::text || p >= token.size()) return lit;
  const char quote = token[p];
  std::size_t qlen = 1;
  // At least six characters are needed from the quote onward, so '' (an empty single-quoted
  // literal) is not mistaken for the start of a triple quote.
  if (token.size() >= p + 6 && token[p + 1] == quote && token[p + 2] == quote) qlen = 3;
  if (token.size() < p + 2 * qlen) return lit;
  const std::string_view body = token.substr(p + qlen, token.size() - p - 2 * qlen);
  lit.value = raw ? std::string(body) : unescape(body);
  return lit;
}

std::string clean_docstring(std::string_view doc) {
  // Tabs to 8-column stops; the column restarts after "\n" and "\r".
  const std::u32string in = to_code_points(doc);
  std::u32string expanded;
  expanded.reserve(in.size());
  std::size_t column = 0;
  for (char32_t c : in) {
    if (c == U'\t') {
      // The tab moves to the next multiple of 8. For example, at column 3 it adds 5 spaces and
      // column becomes 8.
      const std::size_t spaces = 8 - column % 8;
      expanded.append(spaces, U' ');
      column += spaces;
    } else {
      expanded += c;
      column = (c == U'\n' || c == U'\r') ? 0 : column + 1;
    }
  }

  // Splitting on "\n" always yields at least one line, even for empty input, so lines[0] exists
  // below.
  std::vector<std::u32string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = expanded.find(U'\n', start);
    lines.push_back(expanded.substr(start, nl == std::u32string::npos ? std::u32string::npos : nl - start));
    if (nl == std::u32string::npos) break;
    start = nl + 1;
  }

  auto leading_space = [](const std::u32string& line) {
    std::size_t n = 0;
    while (n < line.size() && is_py_space(line[n])) ++n;
    return n;
  };
  std::size_t margin = std::numeric_limits<std::size_t>::max();
  // The margin is the smallest indentation among the lines after the first that hold something
  // other than white space. Blank lines do not lower it.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t indent = leading_space(lines[i]);
    if (indent < lines[i].size()) margin = std::min(margin, indent);
  }
  lines[0].erase(0, leading_space(lines[0]));
  // If every later line is blank, the margin stays at its sentinel and no indentation is removed.
  // Blank lines shorter than the margin are emptied.
  if (margin != std::numeric_limits<std::size_t>::max()) {
    for (std::size_t i = 1; i < lines.size(); ++i) lines[i].erase(0, std::min(margin, lines[i].size()));
  }
  std::size_t first = 0, last = lines.size();
  while (last > first && lines[last - 1].empty()) --last;
  while (first < last && lines[first].empty()) ++first;

  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) out += '\n';
    out += to_utf8(lines[i]);
  }
  return out;
}

}  // namespace brivet::python
