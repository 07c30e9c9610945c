#include "brivet_core/index/scanners/scan_record.h"

#include <stdexcept>

#include "brivet_core/index/scanners/scan_result.h"
#include "util/json_text_writer.h"
#include "util/json_tree_builder.h"

namespace brivet::scanners {
namespace {

std::runtime_error bad(const char* key) {
  return std::runtime_error(std::string("file record member \"") + key + "\" is missing or of the wrong type");
}

const Json& at(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) throw bad(key);
  return *it;
}

std::string text(const Json& object, const char* key) {
  const Json& v = at(object, key);
  if (!v.is_string()) throw bad(key);
  return v.get<std::string>();
}

int number(const Json& object, const char* key) {
  const Json& v = at(object, key);
  if (!v.is_number_integer()) throw bad(key);
  return v.get<int>();
}

std::vector<std::string> texts(const Json& v, const char* key) {
  if (!v.is_array()) throw bad(key);
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    if (!item.is_string()) throw bad(key);
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<std::string> optional_text(const Json& object, const char* key) {
  const Json& v = at(object, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw bad(key);
  return v.get<std::string>();
}

std::optional<std::vector<std::string>> optional_texts(const Json& object, const char* key) {
  const Json& v = at(object, key);
  if (v.is_null()) return std::nullopt;
  return texts(v, key);
}

}  // namespace

ScanResult from_index_record(const Json& record) {
  if (!record.is_object()) throw std::runtime_error("file record is not an object");
  ScanResult out;
  out.filename = text(record, "filename");
  out.relative_path = text(record, "relative_path");
  out.language = text(record, "language");
  const Json& symbols = at(record, "symbols");
  if (!symbols.is_array()) throw bad("symbols");
  out.symbols.reserve(symbols.size());
  for (const Json& s : symbols) {
    if (!s.is_object()) throw bad("symbols");
    SymbolInfo symbol;
    symbol.name = text(s, "name");
    symbol.type = text(s, "type");
    symbol.line_start = number(s, "line_start");
    symbol.line_end = number(s, "line_end");
    symbol.docstring = optional_text(s, "docstring");
    symbol.args = optional_texts(s, "args");
    symbol.return_type = optional_text(s, "return_type");
    symbol.decorators = optional_texts(s, "decorators");
    symbol.complexity_score = number(s, "complexity_score");
    out.symbols.push_back(std::move(symbol));
  }
  out.imports = texts(at(record, "imports"), "imports");
  out.exports = texts(at(record, "exports"), "exports");
  out.summary = text(record, "summary");
  out.line_count = number(record, "line_count");
  out.dependencies = texts(at(record, "dependencies"), "dependencies");
  return out;
}

namespace {

// A scalar member as text: a string as it is, another value as its JSON
// text, a missing or null one empty.
std::string loose_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  return json_to_text(*it);
}

int loose_number(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<int>() : 0;
}

std::optional<std::string> loose_optional_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return json_to_text(*it);
}

// A list member's items as text; nullopt when it is not a list.
std::optional<std::vector<std::string>> loose_optional_texts(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const Json& item : *it) out.push_back(json_to_text(item));
  return out;
}

std::vector<std::string> loose_texts(const Json& object, const char* key) {
  return loose_optional_texts(object, key).value_or(std::vector<std::string>{});
}

}  // namespace

ScanResult lenient_record(const Json& record) {
  ScanResult out;
  if (!record.is_object()) return out;
  out.filename = loose_text(record, "filename");
  out.relative_path = loose_text(record, "relative_path");
  out.language = loose_text(record, "language");
  const auto symbols = record.find("symbols");
  if (symbols != record.end() && symbols->is_array()) {
    out.symbols.reserve(symbols->size());
    for (const Json& s : *symbols) {
      SymbolInfo symbol;
      if (s.is_string()) {
        symbol.name = s.get<std::string>();
      } else if (s.is_object()) {
        symbol.name = loose_text(s, "name");
        symbol.type = loose_text(s, "type");
        symbol.line_start = loose_number(s, "line_start");
        symbol.line_end = loose_number(s, "line_end");
        symbol.docstring = loose_optional_text(s, "docstring");
        symbol.args = loose_optional_texts(s, "args");
        symbol.return_type = loose_optional_text(s, "return_type");
        symbol.decorators = loose_optional_texts(s, "decorators");
        symbol.complexity_score = loose_number(s, "complexity_score");
      }
      out.symbols.push_back(std::move(symbol));
    }
  }
  out.imports = loose_texts(record, "imports");
  out.exports = loose_texts(record, "exports");
  out.summary = loose_text(record, "summary");
  out.line_count = loose_number(record, "line_count");
  out.dependencies = loose_texts(record, "dependencies");
  return out;
}

namespace {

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

Json to_index_record(const ScanResult& result) {
  JsonTreeBuilder tree;
  write_index_record(tree, result);
  return tree.take();
}

void append_index_record_text(std::string& out, const ScanResult& result, int depth) {
  JsonTextWriter text(out, depth);
  write_index_record(text, result);
}

}  // namespace brivet::scanners
