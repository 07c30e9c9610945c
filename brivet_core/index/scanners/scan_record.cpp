/*
 * Converts between ScanResult and the JSON file records of the index document. write_index_record
 * holds the one list of members in their written order, and it writes through the JsonSink
 * interface, so the same code fills a Json tree for to_index_record or appends indented text for
 * append_index_record_text. Reading goes through the template read_record with a member-reading
 * policy. StrictMembers throws std::runtime_error on the first missing or mistyped member.
 * LenientMembers substitutes empty or absent values. from_index_record uses the strict policy, and
 * lenient_record uses the lenient one.
 */
#include "brivet_core/index/scanners/scan_record.h"

#include <stdexcept>

#include "brivet_core/index/scanners/scan_result.h"
#include "util/json_text_writer.h"
#include "util/json_tree_builder.h"

namespace brivet::scanners {
namespace {

// Returned rather than thrown, so every strict reader can write throw bad(key) and the message
// names the key that failed.
std::runtime_error bad(const char* key) {
  return std::runtime_error(std::string("file record member \"") + key + "\" is missing or of the wrong type");
}

// Reads the members of an index file's records: every member present and of
// its type, else std::runtime_error.
struct StrictMembers {
  // Checks only presence; each typed reader then checks the type itself.
  static const Json& at(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) throw bad(key);
    return *it;
  }
  static std::string text(const Json& object, const char* key) {
    const Json& v = at(object, key);
    if (!v.is_string()) throw bad(key);
    return v.get<std::string>();
  }
  static int number(const Json& object, const char* key) {
    const Json& v = at(object, key);
    // Only integer JSON numbers pass, so 3.0 is rejected.
    if (!v.is_number_integer()) throw bad(key);
    return v.get<int>();
  }
  static std::vector<std::string> texts(const Json& object, const char* key) {
    const Json& v = at(object, key);
    if (!v.is_array()) throw bad(key);
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const Json& item : v) {
      // One non-string item fails the whole list, reported under the list's key.
      if (!item.is_string()) throw bad(key);
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  static std::optional<std::string> optional_text(const Json& object, const char* key) {
    // The key must still be present: a null docstring reads as absent, a missing one throws, and
    // any other value must be a string.
    if (at(object, key).is_null()) return std::nullopt;
    return text(object, key);
  }
  static std::optional<std::vector<std::string>> optional_texts(const Json& object, const char* key) {
    if (at(object, key).is_null()) return std::nullopt;
    return texts(object, key);
  }
  static const Json& symbols(const Json& record) {
    const Json& v = at(record, "symbols");
    if (!v.is_array()) throw bad("symbols");
    return v;
  }
  // True for a symbol of its own members; throws for anything else.
  static bool symbol_object(const Json& symbol) {
    // Never returns false, so the plain-string branch of read_record is reached only under the
    // lenient policy.
    if (!symbol.is_object()) throw bad("symbols");
    return true;
  }
};

// Reads what there is: a missing or null member as empty (an optional one
// as absent), another scalar as its JSON text, a list's items likewise.
struct LenientMembers {
  static std::string text(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return "";
    return json_to_text(*it);
  }
  static int number(const Json& object, const char* key) {
    const auto it = object.find(key);
    // Any numeric kind is accepted, not only integers; a missing or non-numeric member reads as 0.
    return it != object.end() && it->is_number() ? it->get<int>() : 0;
  }
  static std::optional<std::string> optional_text(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return json_to_text(*it);
  }
  static std::optional<std::vector<std::string>> optional_texts(const Json& object, const char* key) {
    const auto it = object.find(key);
    // Unlike a scalar, a list member that is not an array reads as absent, not as its JSON text.
    if (it == object.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(it->size());
    for (const Json& item : *it) out.push_back(json_to_text(item));
    return out;
  }
  static std::vector<std::string> texts(const Json& object, const char* key) {
    // Required lists have no absent state, so absent becomes an empty list.
    return optional_texts(object, key).value_or(std::vector<std::string>{});
  }
  static const Json& symbols(const Json& record) {
    // A static empty array lets the function return a reference even when the record has no usable
    // symbols.
    static const Json none = Json::array();
    const auto it = record.find("symbols");
    return it != record.end() && it->is_array() ? *it : none;
  }
  static bool symbol_object(const Json& symbol) { return symbol.is_object(); }
};

// A file record's members, in their order in the index file, read with the
// policy `Members`; a symbol given as a plain string is its name.
template <typename Members>
ScanResult read_record(const Json& record) {
  ScanResult out;
  out.filename = Members::text(record, "filename");
  out.relative_path = Members::text(record, "relative_path");
  out.language = Members::text(record, "language");
  const Json& symbols = Members::symbols(record);
  out.symbols.reserve(symbols.size());
  for (const Json& s : symbols) {
    SymbolInfo symbol;
    if (Members::symbol_object(s)) {
      symbol.name = Members::text(s, "name");
      symbol.type = Members::text(s, "type");
      symbol.line_start = Members::number(s, "line_start");
      symbol.line_end = Members::number(s, "line_end");
      symbol.docstring = Members::optional_text(s, "docstring");
      symbol.args = Members::optional_texts(s, "args");
      symbol.return_type = Members::optional_text(s, "return_type");
      symbol.decorators = Members::optional_texts(s, "decorators");
      symbol.complexity_score = Members::number(s, "complexity_score");
    } else if (s.is_string()) {
      symbol.name = s.get<std::string>();
    }
    out.symbols.push_back(std::move(symbol));
  }
  out.imports = Members::texts(record, "imports");
  out.exports = Members::texts(record, "exports");
  out.summary = Members::text(record, "summary");
  out.line_count = Members::number(record, "line_count");
  out.dependencies = Members::texts(record, "dependencies");
  return out;
}

// The members of a file record, in their order in the index file.
void write_index_record(JsonSink& w, const ScanResult& result) {
  w.begin_object();
  w.key("filename").value(result.filename);
  w.key("relative_path").value(result.relative_path);
  w.key("language").value(result.language);
  w.key("symbols").begin_array();
  for (const SymbolInfo& s : result.symbols) {
    w.begin_object();
    w.key("name").value(s.name);
    w.key("type").value(s.type);
    w.key("line_start").value(s.line_start);
    w.key("line_end").value(s.line_end);
    w.key("docstring").value(s.docstring);
    w.key("args").value(s.args);
    w.key("return_type").value(s.return_type);
    w.key("decorators").value(s.decorators);
    w.key("complexity_score").value(s.complexity_score);
    w.end_object();
  }
  w.end_array();
  w.key("imports").value(result.imports);
  w.key("exports").value(result.exports);
  w.key("summary").value(result.summary);
  w.key("line_count").value(result.line_count);
  w.key("dependencies").value(result.dependencies);
  w.end_object();
}

}  // namespace

ScanResult from_index_record(const Json& record) {
  // A non-object record fails before any member is read.
  if (!record.is_object()) throw std::runtime_error("file record is not an object");
  return read_record<StrictMembers>(record);
}

ScanResult lenient_record(const Json& record) {
  // A non-object record gives an empty result instead of throwing.
  return record.is_object() ? read_record<LenientMembers>(record) : ScanResult{};
}

Json to_index_record(const ScanResult& result) {
  JsonTreeBuilder tree;
  write_index_record(tree, result);
  return tree.take();
}

void append_index_record_text(std::string& out, const ScanResult& result, int depth) {
  // Appends straight to out, with no intermediate Json tree.
  JsonTextWriter text(out, depth);
  write_index_record(text, result);
}

}  // namespace brivet::scanners
