// Records of the code index: one SymbolInfo per definition and one FileIndex
// per source file, and their JSON form in the index file (version "1.0").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/json_io.h"

namespace brivet {

struct SymbolInfo {
  std::string name;
  std::string type;  // "function" or "class"
  int line_start = 0;
  int line_end = 0;
  std::optional<std::string> docstring;
  std::optional<std::vector<std::string>> args;  // null for classes
  std::optional<std::vector<std::string>> decorators;
  int complexity_score = 1;
};

struct FileIndex {
  std::string filename;
  std::string relative_path;
  std::vector<SymbolInfo> symbols;
  std::vector<std::string> imports;
  std::string summary;
  int line_count = 1;
  std::string last_modified;
  std::vector<std::string> dependencies;
};

Json to_json(const SymbolInfo& symbol);
Json to_json(const FileIndex& file);

}  // namespace brivet
