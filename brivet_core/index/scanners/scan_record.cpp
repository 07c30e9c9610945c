#include "brivet_core/index/scanners/scan_record.h"

#include "brivet_core/index/scanners/base_scanner.h"

namespace brivet::scanners {
namespace {

template <typename T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json to_index_record(const ScanResult& result) {
  Json symbols = Json::array();
  for (const SymbolInfo& s : result.symbols) {
    Json symbol = Json::object();
    symbol["name"] = s.name;
    symbol["type"] = s.type;
    symbol["line_start"] = s.line_start;
    symbol["line_end"] = s.line_end;
    symbol["docstring"] = optional_json(s.docstring);
    symbol["args"] = optional_json(s.args);
    symbol["return_type"] = optional_json(s.return_type);
    symbol["decorators"] = optional_json(s.decorators);
    symbol["complexity_score"] = s.complexity_score;
    symbols.push_back(std::move(symbol));
  }
  Json record = Json::object();
  record["filename"] = result.filename;
  record["relative_path"] = result.relative_path;
  record["language"] = result.language;
  record["symbols"] = std::move(symbols);
  record["imports"] = result.imports;
  record["exports"] = result.exports;
  record["summary"] = result.summary;
  record["line_count"] = result.line_count;
  record["dependencies"] = result.dependencies;
  return record;
}

}  // namespace brivet::scanners
