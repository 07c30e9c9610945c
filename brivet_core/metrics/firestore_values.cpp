/*
 * Converts values between plain JSON and Firestore's typed wire form, in both directions. to_value
 * and to_fields call each other to handle arrays and objects at any depth, and from_value and
 * from_fields do the same on the way back. On the way in, read_integer and read_double check the
 * two numeric kinds and make them uniform. On the way out, double_value gives NaN and the
 * infinities their text form. Nothing is shared between calls: each function builds a new value
 * and reports bad input by throwing.
 */
#include "brivet_core/metrics/firestore_values.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace brivet::firestore {
namespace {

// JSON numbers cannot carry NaN or the infinities, so these go as strings and every finite double
// stays a JSON number.
Json double_value(double d) {
  if (std::isnan(d)) return {{"doubleValue", "NaN"}};
  if (std::isinf(d)) return {{"doubleValue", d > 0 ? "Infinity" : "-Infinity"}};
  return {{"doubleValue", d}};
}

// The value is accepted only when from_chars reads the whole text: "42" gives 42, "42x" stops
// early and throws, and "9223372036854775808" overflows and throws. The error message quotes at
// most 40 characters of the text.
std::int64_t parse_int64(const std::string& text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) {
    throw std::runtime_error("Firestore integerValue is not a 64-bit integer: \"" + text.substr(0, 40) + "\"");
  }
  return value;
}

// integerValue normally arrives as decimal text, but a JSON integer is also accepted; booleans,
// floats and other types throw with their type name.
Json read_integer(const Json& v) {
  if (v.is_string()) return parse_int64(v.get<std::string>());
  if (v.is_number_integer()) {
    // An unsigned number above INT64_MAX throws here instead of wrapping to a negative value in
    // the get<std::int64_t>() below.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      throw std::runtime_error("Firestore integerValue out of the 64-bit range");
    }
    return v.get<std::int64_t>();
  }
  throw std::runtime_error("Firestore integerValue has type " + std::string(v.type_name()));
}

// The service prints doubles as JSON numbers (1.0 may come as 1) and the
// special values as text.
Json read_double(const Json& v) {
  // Any JSON number becomes a double here, whether it was written as an integer or not.
  if (v.is_number()) return Json(v.get<double>());
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "NaN") return Json(std::numeric_limits<double>::quiet_NaN());
    if (s == "Infinity") return Json(std::numeric_limits<double>::infinity());
    if (s == "-Infinity") return Json(-std::numeric_limits<double>::infinity());
    // Any other text is parsed with stod and kept only when every character was used. "1.5" gives
    // 1.5, while "1.5x", or a text stod rejects, falls through to the throw below.
    try {
      std::size_t used = 0;
      const double d = std::stod(s, &used);
      if (used == s.size()) return Json(d);
    } catch (const std::exception&) {
    }
  }
  throw std::runtime_error("Firestore doubleValue is not a number: " + dump_json_line(v).substr(0, 40));
}

}  // namespace

// Chooses the typed kind from the JSON type alone, so a string that looks like a number stays a
// stringValue.
Json to_value(const Json& plain) {
  switch (plain.type()) {
    case Json::value_t::null: return {{"nullValue", nullptr}};
    case Json::value_t::boolean: return {{"booleanValue", plain.get<bool>()}};
    // Integers travel as decimal text. For example, 7 is written as {"integerValue": "7"}.
    case Json::value_t::number_integer: return {{"integerValue", std::to_string(plain.get<std::int64_t>())}};
    case Json::value_t::number_unsigned: {
      const auto u = plain.get<std::uint64_t>();
      // 2^63 is above INT64_MAX and is written as doubleValue 9.223372036854776e18, which is no
      // longer exact. Every value up to INT64_MAX keeps its exact integer text.
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return {{"integerValue", std::to_string(u)}};
      return double_value(static_cast<double>(u));
    }
    case Json::value_t::number_float: return double_value(plain.get<double>());
    case Json::value_t::string: return {{"stringValue", plain.get<std::string>()}};
    case Json::value_t::array: {
      // An empty array gives arrayValue {} with no "values" member. A non-empty one gets "values"
      // with each item converted in turn.
      Json array = Json::object();
      if (!plain.empty()) {
        Json values = Json::array();
        for (const auto& item : plain) values.push_back(to_value(item));
        array["values"] = std::move(values);
      }
      return {{"arrayValue", std::move(array)}};
    }
    case Json::value_t::object: {
      Json map = Json::object();
      // An empty object gives mapValue {} with no "fields" member; from_value reads this back as
      // an empty object.
      if (!plain.empty()) map["fields"] = to_fields(plain);
      return {{"mapValue", std::move(map)}};
    }
    default:  // binary and discarded values do not occur in parsed documents
      return {{"nullValue", nullptr}};
  }
}

Json from_value(const Json& typed) {
  // A typed value must be a non-empty object: null, arrays, scalars and {} all throw, with at most
  // 60 characters of the value quoted.
  if (!typed.is_object() || typed.empty()) {
    throw std::runtime_error("malformed Firestore value: " + dump_json_line(typed).substr(0, 60));
  }
  // A value has exactly one kind member; take the first that is known.
  for (const auto& [kind, v] : typed.items()) {
    // The content of nullValue is ignored.
    if (kind == "nullValue") return nullptr;
    if (kind == "booleanValue") {
      if (!v.is_boolean()) throw std::runtime_error("Firestore booleanValue is not a boolean");
      return v;
    }
    if (kind == "integerValue") return read_integer(v);
    if (kind == "doubleValue") return read_double(v);
    // These four kinds lose their kind when read. Writing them back through to_value turns each
    // one into a stringValue.
    if (kind == "stringValue" || kind == "timestampValue" || kind == "referenceValue" || kind == "bytesValue") {
      if (!v.is_string()) throw std::runtime_error("Firestore " + kind + " is not text");
      return v;
    }
    if (kind == "arrayValue") {
      Json array = Json::array();
      // A missing, null or non-object "values" gives []. A "values" that is present but not an
      // array throws.
      if (v.is_object() && v.contains("values") && !v["values"].is_null()) {
        if (!v["values"].is_array()) throw std::runtime_error("Firestore arrayValue.values is not an array");
        for (const auto& item : v["values"]) array.push_back(from_value(item));
      }
      return array;
    }
    // A mapValue without "fields", or one that is not an object, hands null to from_fields, which
    // returns an empty object.
    if (kind == "mapValue") return from_fields(v.is_object() && v.contains("fields") ? v["fields"] : Json());
    if (kind == "geoPointValue") {
      Json point = Json::object();
      // A missing coordinate reads as 0.0. A present one goes through read_double, so "NaN" or a
      // numeric string is accepted there too.
      point["latitude"] = v.is_object() && v.contains("latitude") ? read_double(v["latitude"]) : Json(0.0);
      point["longitude"] = v.is_object() && v.contains("longitude") ? read_double(v["longitude"]) : Json(0.0);
      return point;
    }
  }
  // Reached only when no member names a known kind. Such a value is read as null instead of
  // throwing.
  return nullptr;  // a kind of value this code does not know
}

Json to_fields(const Json& plain) {
  // Each member's value is converted by to_value under the same name.
  if (!plain.is_object()) throw std::invalid_argument("Firestore document fields must be a JSON object");
  Json fields = Json::object();
  for (const auto& [name, value] : plain.items()) fields[name] = to_value(value);
  return fields;
}

Json from_fields(const Json& fields) {
  Json plain = Json::object();
  // A document with no fields member passes null here and reads as {}.
  if (fields.is_null()) return plain;
  if (!fields.is_object()) throw std::runtime_error("Firestore fields member is not an object");
  for (const auto& [name, value] : fields.items()) plain[name] = from_value(value);
  return plain;
}

}  // namespace brivet::firestore
