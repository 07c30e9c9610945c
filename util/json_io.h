// JSON text in the system's own format: two-space indentation, keys in
// insertion order, non-ASCII written as \u escapes (surrogate pairs beyond
// the BMP), and ill-formed UTF-8 repaired with U+FFFD instead of throwing.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace brivet {

using Json = nlohmann::ordered_json;

// Indented document text (indent 2 unless given), as written to files.
std::string dump_json(const Json& value, int indent = 2);

// One-line text with ", " and ": " separators, as used in JSON Lines logs.
std::string dump_json_line(const Json& value);

// Deepest nesting of arrays and objects any JSON read by the programs may
// have. Nothing this system writes comes near it; a deeper document is
// refused before anything recurses over it (copies and dumps recurse).
inline constexpr int kMaxJsonDepth = 256;

// Parses JSON text; ill-formed UTF-8 inside is repaired first.
// Throws std::runtime_error with a readable message on a syntax error, and
// JsonTooDeep for nesting deeper than kMaxJsonDepth.
Json parse_json(std::string_view text);

// Thrown for a document nested deeper than kMaxJsonDepth.
class JsonTooDeep : public std::runtime_error {
 public:
  JsonTooDeep();
};

// Throws JsonTooDeep when `text` opens arrays and objects deeper than
// kMaxJsonDepth (strings are skipped); for text handed to another parser.
void check_json_depth(std::string_view text);

// Reads and parses a whole file. Throws std::runtime_error when the file
// cannot be read or is not valid JSON.
Json read_json_file(const std::filesystem::path& path);

// Writes `value` as an indented document, whole (temporary file + rename).
void write_json_file(const std::filesystem::path& path, const Json& value);

// Truth of a JSON value as the settings files mean it: null, false, 0, "",
// [] and {} are false, everything else true.
bool json_truthy(const Json& value);

// Text of a JSON scalar or structure for messages: strings unquoted, the
// rest as compact JSON.
std::string json_to_text(const Json& value);

// Builds a large object member by member. Setting a member of an ordered
// object searches its keys one by one, which is quadratic over tens of
// thousands of members; this keeps a hash index beside it. A repeated key
// keeps its first place and takes the last value, as with operator[].
class JsonObjectBuilder {
 public:
  Json& operator[](const std::string& key) {
    auto& members = static_cast<std::vector<Json::object_t::value_type>&>(object_.get_ref<Json::object_t&>());
    auto [it, inserted] = position_.emplace(key, members.size());
    if (inserted) members.emplace_back(key, Json());
    return members[it->second].second;
  }
  // Appends `value` to the array held by member `key` (made empty first).
  void append(const std::string& key, Json value) {
    Json& list = (*this)[key];
    if (list.is_null()) list = Json::array();
    list.push_back(std::move(value));
  }
  Json take() {
    position_.clear();
    return std::move(object_);
  }

 private:
  Json object_ = Json::object();
  std::unordered_map<std::string, std::size_t> position_;
};

}  // namespace brivet
