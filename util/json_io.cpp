/*
 * Reads and writes JSON text. parse_json repairs ill-formed UTF-8, then feeds nlohmann's SAX
 * parser into OrderedBuilder, which appends members in arrival order and bounds nesting. dump_json
 * and dump_json_line write with ASCII escapes and replace invalid bytes. The file helpers pair
 * these with whole-file writes.
 */
#include "util/json_io.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "util/atomic_file.h"
#include "util/text.h"

namespace brivet {
namespace {

// The replace handler writes invalid UTF-8 inside strings as U+FFFD instead of throwing during a
// dump.
constexpr auto kReplace = Json::error_handler_t::replace;

void write_line(const Json& v, std::string& out) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v.items()) {
      if (!first) out += ", ";
      first = false;
      // The key is dumped as a JSON string, so quotes and control characters in it are escaped the
      // same way as in values.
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

// Builds an ordered document in linear time. nlohmann's own builder looks
// every key up before inserting it, which is quadratic for objects with
// many members (a large index's symbol map). Keys are appended as they come;
// a repeated key keeps its first position and takes the last value.
class OrderedBuilder final : public nlohmann::json_sax<Json> {
 public:
  explicit OrderedBuilder(Json& root) : root_(root) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Throwing here, with nlohmann's bracketed prefix removed, gives parse_json's caller the same
    // kind of message as the catch there.
    throw std::runtime_error(strip_prefix(e.what()));
  }

  static std::string strip_prefix(const std::string& what) {
    // nlohmann's message is "[json.exception.parse_error.101] parse error at ..."
    const auto pos = what.find("] ");
    return pos == std::string::npos ? what : what.substr(pos + 2);
  }

 private:
  // Places a value in the open container (or as the root); returns it.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      auto& items = top.get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      // Pointers returned here go onto stack_. They stay valid because only the innermost open
      // container grows, and the parent that holds it is not appended to until it closes.
      return &items.back();
    }
    auto& members = top.get_ref<Json::object_t&>();
    // Small objects are checked for a repeated key; large ones (never
    // written with repeats by this system) only against the last key.
    const std::size_t from = members.size() < 64 ? 0 : members.size() - 1;
    for (auto it = members.begin() + static_cast<std::ptrdiff_t>(from); it != members.end(); ++it) {
      if (it->first == key_) {
        it->second = std::move(v);
        return &it->second;
      }
    }
    // Calls the vector base's emplace_back directly, skipping ordered_map's own search over every
    // key.
    members.std::vector<Json::object_t::value_type>::emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Json&& container) {
    // The stack counts open containers, so the 257th nested opening throws before anything deeper
    // is built.
    if (stack_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) throw JsonTooDeep();
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;
  std::string key_;
};

}  // namespace

std::string dump_json(const Json& value, int indent) {
  return value.dump(indent, ' ', true, kReplace);
}

std::string dump_json_line(const Json& value) {
  std::string out;
  write_line(value, out);
  return out;
}

JsonTooDeep::JsonTooDeep()
    : std::runtime_error("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels") {}

// Counts brackets outside strings without parsing: "[{\"a\":[1]}]" reaches depth 3, and a "["
// inside a string does not count.
void check_json_depth(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) throw JsonTooDeep();
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

Json parse_json(std::string_view text) {
  Json result;
  OrderedBuilder builder(result);
  // Repair runs only when validation fails, so well-formed input is parsed in place without a
  // copy.
  const std::string repaired = text::is_valid_utf8(text) ? std::string() : text::repair_utf8(text);
  const std::string_view input = repaired.empty() ? text : std::string_view(repaired);
  try {
    Json::sax_parse(input, &builder);
  } catch (const Json::exception& e) {
    throw std::runtime_error(OrderedBuilder::strip_prefix(e.what()));
  }
  return result;
}

Json read_json_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  // bad() after the read tells an I/O failure apart from an empty or short file, which parse_json
  // then rejects.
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
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  // Arrays, objects and binary values are true when they hold anything.
  return !v.empty();
}

std::string json_to_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return dump_json_line(value);
}

}  // namespace brivet
