/*
 * Turns numbers and JSON values into the text that command output shows. literal walks arrays and
 * objects recursively, putting strings and keys through quoted and writing null and booleans as
 * None, True and False. plain, number, truthy and member let commands read loosely shaped records
 * without checking every type themselves.
 */
#include "brivet_core/cli/cli_format.h"

#include <fmt/core.h>

#include <cmath>
#include <stdexcept>

namespace brivet::cli {

// The precision is passed as a nested replacement field, so it can vary per call.
std::string fixed(double value, int decimals) { return fmt::format("{:.{}f}", value, decimals); }

std::string percent(double fraction) { return fixed(fraction * 100.0, 1) + "%"; }

// For 1234567, a comma goes before each digit whose remaining count is a multiple of three, which
// gives "1,234,567". A negative value has its sign stripped before grouping and put back after.
std::string thousands(long long value) {
  const bool negative = value < 0;
  std::string digits = std::to_string(value);
  if (negative) digits.erase(0, 1);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

namespace {

std::string quoted(const std::string& s) {
  const bool has_single = s.find('\'') != std::string::npos;
  const bool has_double = s.find('"') != std::string::npos;
  // Double quotes are used only when the text has a single quote and no double quote ("it's"
  // becomes "it's" in double quotes); otherwise single quotes are used, and the chosen quote is
  // escaped inside.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (const unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == static_cast<unsigned char>(quote)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + quote;
}

}  // namespace

std::string literal(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Json::value_t::string: return quoted(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        out += literal(item);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += quoted(key) + ": " + literal(item);
      }
      return out + "}";
    }
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      // NaN and infinities are written as the words nan, inf and -inf rather than by dump.
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      return value.dump();
    }
    // Integers and any other remaining type use the JSON text form.
    default: return value.dump();
  }
}

std::string plain(const Json& value) {
  return value.is_string() ? value.get<std::string>() : literal(value);
}

double number(const Json& value, const std::string& what) {
  if (!value.is_number()) throw std::runtime_error(fmt::format("{} is not a number: {}", what, dump_json_line(value)));
  return value.get<double>();
}

bool truthy(const Json& value) {
  // A string is true exactly when it is non-empty; every other type follows json_truthy.
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return json_truthy(value);
}

Json member(const Json& object, const char* key, const Json& fallback) {
  // A non-object, such as null or an array, yields the fallback rather than throwing.
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

}  // namespace brivet::cli
