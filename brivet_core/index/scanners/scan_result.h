// The records a scan produces: one ScanResult per file with one SymbolInfo
// per definition (distinct from the Python index's records of the same
// names). They are also the compact form in which the multi-language build
// keeps its file records; the JSON text is made from them when written.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brivet::scanners {

struct SymbolInfo {
  std::string name;
  std::string type;  // "function", "class", "method", ... or a generic kind
  int line_start = 0;
  int line_end = 0;
  std::optional<std::string> docstring;
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> return_type;
  std::optional<std::vector<std::string>> decorators;
  int complexity_score = 1;

  bool operator==(const SymbolInfo&) const = default;
};

struct ScanResult {
  std::string filename;
  std::string relative_path;
  std::string language;
  std::vector<SymbolInfo> symbols;
  std::vector<std::string> imports;
  std::vector<std::string> exports;
  std::string summary;
  int line_count = 0;
  std::vector<std::string> dependencies;

  bool operator==(const ScanResult&) const = default;
};

}  // namespace brivet::scanners
