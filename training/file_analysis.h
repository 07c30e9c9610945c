// Records of the self-analysis index: one per analysed file and one per
// module of Python files, with their JSON forms (fields in index order).
#pragma once

#include <string>
#include <vector>

#include "util/json_io.h"

namespace brivet::training {

struct FileAnalysis {
  std::string path;  // relative to the project root, "/"-separated
  std::string type;  // "python", "yaml", "json", "markdown" or "text"
  long long size = 0;
  long long lines = 0;
  std::vector<std::string> imports;
  std::vector<std::string> functions;
  std::vector<std::string> classes;
  std::vector<std::string> entry_points;
  std::string summary;
  double complexity_score = 0.0;
  std::string last_modified;  // local ISO 8601
};

struct ModuleAnalysis {
  std::string name;
  std::string path;  // directory of the module's first file, "" at the top
  std::vector<FileAnalysis> files;
  std::vector<std::string> dependencies;
  std::vector<std::string> entry_points;
  std::string summary;
};

Json to_json(const FileAnalysis& file);
Json to_json(const ModuleAnalysis& module);

// Rounds to two decimals the way the index writes scores (exact decimal
// rounding of the binary value, ties to even).
double round2(double value);

}  // namespace brivet::training
