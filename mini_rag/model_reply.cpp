/*
 * Helpers for reading a small model's reply: the slice of text from the first "{" to the last "}",
 * which is parsed as JSON, and a float conversion that takes numbers, booleans and numeric text.
 */
#include "mini_rag/model_reply.h"

#include <fmt/core.h>

#include <cstdlib>
#include <string>

#include "util/text.h"

namespace brivet {

std::optional<std::string_view> brace_stretch(std::string_view text) {
  const auto start = text.find('{');
  const auto end = text.rfind('}');
  if (start == std::string_view::npos || end == std::string_view::npos) return std::nullopt;
  // Example: "} then {" gives an empty view, which _parse_gemma_validation treats the same as no
  // JSON at all.
  if (end < start) return std::string_view();
  return text.substr(start, end - start + 1);
}

double to_float(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string s = text::trim(v.get<std::string>());
    char* end = nullptr;
    const double d = s.empty() ? 0.0 : std::strtod(s.c_str(), &end);
    // strtod must consume the whole trimmed text. Any text containing x or p is refused, which
    // excludes the hexadecimal forms strtod would otherwise read.
    if (s.empty() || end != s.c_str() + s.size() || s.find_first_of("xXpP") != std::string::npos) {
      throw NotANumber(fmt::format("could not convert string to float: '{}'", v.get<std::string>()));
    }
    return d;
  }
  throw std::runtime_error(fmt::format("float() argument must be a string or a number, not '{}'", v.type_name()));
}

}  // namespace brivet
