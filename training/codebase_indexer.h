// The self-analysis indexer: walks a project, analyses its Python, YAML,
// JSON, Markdown and text files, groups the Python files into modules, ranks
// entry points, states the architecture and writes the self-analysis index
// ("data/codebase_index.json" by default). Independent of the code index.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "training/file_analysis.h"
#include "util/json_io.h"

namespace brivet::training {

// Files found for analysis: full path (root as given, joined) and relative path.
struct DiscoveredFile {
  std::filesystem::path full_path;
  std::string relative;
};

class CodebaseIndexer {
 public:
  // `settings` may hold "index_output"; the index directory is created here.
  explicit CodebaseIndexer(std::string project_root, const Json& settings = Json::object());

  // Analyses the project (or returns the stored index when no file under the
  // root is newer than it) and keeps the result in index_data.
  Json analyze_codebase(bool force_reindex = false);

  std::optional<Json> get_file_summary(const std::string& relative_path) const;
  std::vector<std::string> search_functions(const std::string& pattern) const;
  std::vector<std::string> get_module_dependencies(const std::string& module_name) const;
  Json get_architecture_overview() const;
  Json get_training_insights() const;

  const std::filesystem::path& index_output() const { return index_output_; }
  const std::string& project_root() const { return project_root_; }

  Json index_data = Json::object();

  // Steps of the analysis, public for tests.
  std::vector<DiscoveredFile> _discover_files() const;
  static std::string _classify_module(const std::string& relative_path);
  static std::vector<ModuleAnalysis> _group_by_modules(const std::vector<FileAnalysis>& files);
  static std::vector<std::string> _detect_entry_points(const std::vector<FileAnalysis>& files);
  static Json _analyze_architecture(const std::vector<FileAnalysis>& files);
  static std::string _create_codebase_summary(const std::vector<FileAnalysis>& files,
                                              const std::vector<ModuleAnalysis>& modules,
                                              std::size_t entry_point_count);

 private:
  bool index_is_current(const Json& stored) const;

  std::string project_root_;
  std::filesystem::path index_output_;
};

}  // namespace brivet::training
