#include "util/json_io.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "util/atomic_file.h"
#include "util/text.h"

namespace brivet {
namespace {

constexpr auto kReplace = Json::error_handler_t::replace;

void write_line(const Json& v, std::string& out) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v.items()) {
      if (!first) out += ", ";
      first = false;
      out += Json(key).dump(-1, ' ', true, kReplace);
      out += ": ";
      write_line(item, out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ", ";
      first = false;
      write_line(item, out);
    }
    out += ']';
  } else {
    out += v.dump(-1, ' ', true, kReplace);
  }
}

}  // namespace

std::string dump_json(const Json& value, int indent) {
  return value.dump(indent, ' ', true, kReplace);
}

std::string dump_json_line(const Json& value) {
  std::string out;
  write_line(value, out);
  return out;
}

Json parse_json(std::string_view text) {
  try {
    if (text::is_valid_utf8(text)) return Json::parse(text);
    return Json::parse(text::repair_utf8(text));
  } catch (const Json::parse_error& e) {
    // nlohmann's message is "[json.exception.parse_error.101] parse error at ..."
    std::string what = e.what();
    const auto pos = what.find("] ");
    throw std::runtime_error(pos == std::string::npos ? what : what.substr(pos + 2));
  }
}

Json read_json_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return parse_json(buf.str());
}

void write_json_file(const std::filesystem::path& path, const Json& value) {
  write_file_atomic(path, dump_json(value));
}

bool json_truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  return !v.empty();
}

std::string json_to_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return dump_json_line(value);
}

}  // namespace brivet
