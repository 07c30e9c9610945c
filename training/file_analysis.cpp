/*
 * Converts the file and module records to JSON objects in index field order, a module embedding
 * each of its file records in full, and provides the two-decimal rounding used for scores.
 */
#include "training/file_analysis.h"

#include <cstdio>
#include <cstdlib>

namespace brivet::training {

Json to_json(const FileAnalysis& f) {
  Json j = Json::object();
  j["path"] = f.path;
  j["type"] = f.type;
  j["size"] = f.size;
  j["lines"] = f.lines;
  j["imports"] = f.imports;
  j["functions"] = f.functions;
  j["classes"] = f.classes;
  j["entry_points"] = f.entry_points;
  j["summary"] = f.summary;
  j["complexity_score"] = f.complexity_score;
  j["last_modified"] = f.last_modified;
  return j;
}

Json to_json(const ModuleAnalysis& m) {
  Json j = Json::object();
  j["name"] = m.name;
  j["path"] = m.path;
  Json files = Json::array();
  for (const auto& f : m.files) files.push_back(to_json(f));
  j["files"] = std::move(files);
  j["dependencies"] = m.dependencies;
  j["entry_points"] = m.entry_points;
  j["summary"] = m.summary;
  return j;
}

double round2(double value) {
  // printf rounds the exact binary value correctly, ties to even.
  char buf[64];
  // Formatting and parsing back rounds the decimal value, so 2.675, held in binary as slightly
  // below that, becomes 2.67.
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return std::strtod(buf, nullptr);
}

}  // namespace brivet::training
