/*
 * Turns the version "1.0" symbol and file records into their JSON objects. Every field is written
 * under the same key each time.
 */
#include "brivet_core/index/code_index_records.h"

namespace brivet {

Json to_json(const SymbolInfo& s) {
  Json j = Json::object();
  j["name"] = s.name;
  j["type"] = s.type;
  j["line_start"] = s.line_start;
  j["line_end"] = s.line_end;
  // An empty optional becomes JSON null, so the key is always present. Readers therefore see null,
  // never a missing member.
  j["docstring"] = s.docstring ? Json(*s.docstring) : Json();
  j["args"] = s.args ? Json(*s.args) : Json();
  j["decorators"] = s.decorators ? Json(*s.decorators) : Json();
  j["complexity_score"] = s.complexity_score;
  return j;
}

Json to_json(const FileIndex& f) {
  Json symbols = Json::array();
  for (const auto& s : f.symbols) symbols.push_back(to_json(s));
  Json j = Json::object();
  j["filename"] = f.filename;
  j["relative_path"] = f.relative_path;
  j["symbols"] = std::move(symbols);
  j["imports"] = f.imports;
  j["summary"] = f.summary;
  j["line_count"] = f.line_count;
  j["last_modified"] = f.last_modified;
  j["dependencies"] = f.dependencies;
  return j;
}

}  // namespace brivet
