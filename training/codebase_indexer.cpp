/*
 * Builds a JSON index of a project tree and answers lookups against it. analyze_codebase is the
 * entry point: it reuses the stored index when no file under the root is newer than the stored
 * timestamp, otherwise it finds files by suffix and size, analyses each, groups the Python files
 * into modules, ranks entry points, flags architecture patterns, writes a text summary and saves
 * everything to the index output path. The result stays in index_data, which the query methods
 * read, so they return empty results until analyze_codebase has run.
 */
#include "training/codebase_indexer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "brivet_core/index/source_files.h"
#include "training/file_analyzers.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time_format.h"

namespace brivet::training {
namespace {
namespace fs = std::filesystem;

const log::Logger& logger() {
  static const log::Logger l("training.codebase_indexer");
  return l;
}

// Suffix filter and size limit handed to find_source_files; files with other suffixes or larger
// than 512000 bytes are never seen by the analysis.
constexpr std::array<const char*, 6> kExtensions = {".py", ".yaml", ".yml", ".json", ".md", ".txt"};
// Matched as plain substrings of the full path string, so "data" also drops a file such as
// "metadata.py", and the default index under data/ is never indexed itself.
constexpr std::array<const char*, 8> kExcludedSubstrings = {
    "__pycache__", ".git", ".pytest_cache", "node_modules", "logs", "data", ".vscode", ".idea"};
constexpr std::uintmax_t kMaxFileBytes = 512000;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool any_contains(const std::vector<std::string>& items, std::string_view needle) {
  return std::any_of(items.begin(), items.end(), [&](const std::string& s) { return contains(s, needle); });
}

// Linear search that keeps first-seen order; fine for the short import lists it is used on.
void add_unique(std::vector<std::string>& items, const std::string& value) {
  if (std::find(items.begin(), items.end(), value) == items.end()) items.push_back(value);
}

// Yields an empty string when the key is missing or holds a non-string, so callers can test
// substrings without type checks.
std::string text_member(const Json& doc, const char* key) {
  return doc.contains(key) && doc[key].is_string() ? doc[key].get<std::string>() : std::string();
}

// Splits only on '/', dropping empty pieces, so "a//b/" gives ["a", "b"].
std::vector<std::string> path_components(const std::string& relative) {
  std::vector<std::string> parts;
  for (const std::string_view part : text::split(relative, '/')) {
    if (!part.empty()) parts.emplace_back(part);
  }
  return parts;
}

// A few fixed module names get a fixed phrase; any other name gets the generic line, the only one
// that reports the class count.
std::string module_summary(const ModuleAnalysis& m) {
  std::size_t functions = 0, classes = 0;
  for (const auto& f : m.files) {
    functions += f.functions.size();
    classes += f.classes.size();
  }
  const std::size_t files = m.files.size();
  if (m.name == "mini_rag") {
    return fmt::format("Mini RAG module: {} files, {} functions - Pattern-based intelligent routing system", files,
                       functions);
  }
  if (m.name == "core") {
    return fmt::format("Core module: {} files, {} functions - Main orchestration and CLI", files, functions);
  }
  if (m.name == "apis") return fmt::format("APIs module: {} files - External AI service integrations", files);
  if (m.name == "training") return fmt::format("Training module: {} files - Self-learning and analysis tools", files);
  return fmt::format("Module '{}' with {} files, {} functions, {} classes", m.name, files, functions, classes);
}

// True when some file under `root` (every file, nothing skipped) is newer than `timestamp`.
bool any_file_newer(const fs::path& root, double timestamp) {
  std::error_code ec;
  // An error opening or advancing the walk ends the loop and makes the function return false, so
  // an unreadable root counts as unchanged.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const auto mtime = modification_time(it->path());
    // Files whose modification time cannot be read are skipped rather than treated as newer.
    if (mtime && *mtime > timestamp) return true;
  }
  return false;
}

}  // namespace

// Falls back to the default path when settings is not an object or index_output is missing or not
// a string; create_directories may throw if the parent cannot be made.
CodebaseIndexer::CodebaseIndexer(std::string project_root, const Json& settings)
    : project_root_(std::move(project_root)) {
  std::string output = "data/codebase_index.json";
  if (settings.is_object() && settings.contains("index_output") && settings["index_output"].is_string()) {
    output = settings["index_output"].get<std::string>();
  }
  index_output_ = output;
  if (index_output_.has_parent_path()) fs::create_directories(index_output_.parent_path());
}

// Returns each kept file with both its full path and the relative path that later becomes its key
// in the index.
std::vector<DiscoveredFile> CodebaseIndexer::_discover_files() const {
  SourceSearch search;
  search.suffixes.assign(kExtensions.begin(), kExtensions.end());
  search.max_size = kMaxFileBytes;
  std::vector<DiscoveredFile> out;
  for (auto& f : find_source_files(project_root_, search)) {
    // The exclusions apply to the whole path, the root as given included.
    const fs::path full = fs::path(project_root_) / f.relative;
    const std::string text = full.string();
    const bool excluded = std::any_of(kExcludedSubstrings.begin(), kExcludedSubstrings.end(),
                                      [&](const char* s) { return contains(text, s); });
    if (!excluded) out.push_back({full, f.relative});
  }
  return out;
}

bool CodebaseIndexer::index_is_current(const Json& stored) const {
  // A missing or non-numeric timestamp becomes 0, so practically any file makes the stored index
  // stale.
  const auto& ts = stored.contains("timestamp") ? stored["timestamp"] : Json(0);
  const double timestamp = ts.is_number() ? ts.get<double>() : 0.0;
  return !any_file_newer(project_root_, timestamp);
}

Json CodebaseIndexer::analyze_codebase(bool force_reindex) {
  logger().info("Starting comprehensive codebase analysis...");
  // A stored index that cannot be read or is not an object only logs a warning and falls through
  // to a full rebuild.
  if (!force_reindex && fs::exists(index_output_)) {
    try {
      Json stored = read_json_file(index_output_);
      if (!stored.is_object()) throw std::runtime_error("index is not a JSON object");
      if (index_is_current(stored)) {
        logger().info("Codebase index is up to date");
        index_data = std::move(stored);
        return index_data;
      }
    } catch (const std::exception& e) {
      logger().warning(fmt::format("Could not read existing index: {}", e.what()));
    }
  }

  // Taken before discovery starts, so a file edited while the scan runs is newer than the stored
  // stamp and triggers a rebuild next time.
  const double timestamp = timefmt::now_epoch();
  const auto discovered = _discover_files();
  logger().info(fmt::format("Found {} files to analyze", discovered.size()));

  std::vector<FileAnalysis> files;
  for (const auto& d : discovered) {
    try {
      // A file the analyser returns nothing for is dropped silently, and one that throws is logged
      // and skipped, so a single bad file does not abort the run.
      if (auto record = analyze_file(d.full_path, d.relative)) files.push_back(std::move(*record));
    } catch (const std::exception& e) {
      logger().warning(fmt::format("Failed to analyze {}: {}", d.full_path.string(), e.what()));
    }
  }

  // Modules hold Python files only, while entry points, the summary and the architecture look at
  // every analysed file.
  const auto modules = _group_by_modules(files);
  const auto entry_points = _detect_entry_points(files);
  const std::string summary = _create_codebase_summary(files, modules, entry_points.size());
  const Json architecture = _analyze_architecture(files);

  Json index = Json::object();
  index["timestamp"] = timestamp;
  index["repo_path"] = project_root_;
  index["total_files"] = files.size();
  Json module_map = Json::object();
  for (const auto& m : modules) module_map[m.name] = to_json(m);
  index["modules"] = std::move(module_map);
  index["entry_points"] = entry_points;
  index["architecture"] = architecture;
  index["summary"] = summary;
  Json file_list = Json::array();
  // The type counters add booleans, so each file adds 0 or 1; "yaml" and "json" both count as
  // config.
  long long total_lines = 0, python_files = 0, config_files = 0, doc_files = 0;
  std::size_t total_functions = 0, total_classes = 0;
  for (const auto& f : files) {
    file_list.push_back(to_json(f));
    total_lines += f.lines;
    total_functions += f.functions.size();
    total_classes += f.classes.size();
    python_files += f.type == "python";
    config_files += f.type == "yaml" || f.type == "json";
    doc_files += f.type == "markdown";
  }
  index["files"] = std::move(file_list);
  index["analysis_metadata"] = {{"python_files", python_files}, {"config_files", config_files},
                                {"doc_files", doc_files},       {"total_lines", total_lines},
                                {"total_functions", total_functions}, {"total_classes", total_classes}};

  // The index is written before index_data is replaced, so a failed write leaves the previous
  // in-memory index untouched.
  write_json_file(index_output_, index);  // a write failure reaches the caller
  logger().info(fmt::format("Codebase index saved to: {}", index_output_.string()));
  logger().info("Comprehensive codebase analysis complete");
  index_data = std::move(index);
  return index_data;
}

// Any "brivet" component wins, checked in a fixed order: "brivet/training/mini_rag/x.py" gives
// "mini_rag". Otherwise the first component is mapped or returned as is, so "setup.py" at the root
// becomes module "setup.py".
std::string CodebaseIndexer::_classify_module(const std::string& relative_path) {
  const auto parts = path_components(relative_path);
  const auto has = [&](const char* name) { return std::find(parts.begin(), parts.end(), name) != parts.end(); };
  if (has("brivet")) {
    if (has("mini_rag")) return "mini_rag";
    if (has("training")) return "training";
    if (has("apis")) return "apis";
    if (has("brivet_core")) return "core";
    return "brivet";
  }
  const std::string first = parts.empty() ? std::string() : parts.front();
  if (first == "scripts" || first == "tools" || first == "utils") return "utilities";
  if (first == "tests" || first == "test") return "testing";
  if (first == "docs" || first == "documentation") return "documentation";
  if (first == "config" || first == "configs") return "configuration";
  return first;
}

// Modules appear in first-seen order; a module's path is the directory of its first file,
// dependencies are de-duplicated, but entry points are appended with any repeats.
std::vector<ModuleAnalysis> CodebaseIndexer::_group_by_modules(const std::vector<FileAnalysis>& files) {
  std::vector<ModuleAnalysis> modules;
  for (const auto& f : files) {
    if (f.type != "python") continue;
    const std::string name = _classify_module(f.path);
    auto it = std::find_if(modules.begin(), modules.end(), [&](const ModuleAnalysis& m) { return m.name == name; });
    if (it == modules.end()) {
      ModuleAnalysis m;
      m.name = name;
      const std::size_t slash = f.path.rfind('/');
      m.path = slash == std::string::npos ? std::string() : f.path.substr(0, slash);
      modules.push_back(std::move(m));
      it = std::prev(modules.end());
    }
    it->files.push_back(f);
    for (const auto& imp : f.imports) add_unique(it->dependencies, imp);
    it->entry_points.insert(it->entry_points.end(), f.entry_points.begin(), f.entry_points.end());
  }
  for (auto& m : modules) m.summary = module_summary(m);
  return modules;
}

// Each "path:marker" string goes into the first key bucket whose text it contains, then the rest
// follow in file order; [a:main, b:cli_entry_point, c:security_component] becomes [b…, c…, a…].
std::vector<std::string> CodebaseIndexer::_detect_entry_points(const std::vector<FileAnalysis>& files) {
  std::vector<std::string> all;
  for (const auto& f : files) {
    for (const auto& marker : f.entry_points) all.push_back(f.path + ":" + marker);
  }
  std::vector<std::string> ranked;
  // Marks entries already ranked so an entry matching two keys is listed once.
  std::vector<bool> taken(all.size(), false);
  for (const char* key : {"cli_entry_point", "mini_rag_component", "gemma_integration", "security_component"}) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (!taken[i] && contains(all[i], key)) ranked.push_back(all[i]), taken[i] = true;
    }
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!taken[i]) ranked.push_back(all[i]);
  }
  return ranked;
}

// Only patterns depend on the files: interceptor and quarantine come from lower-cased function
// names, mini_rag and gemma from case-sensitive import text; layers and components are fixed lists
// and data_flow is always empty.
Json CodebaseIndexer::_analyze_architecture(const std::vector<FileAnalysis>& files) {
  bool interceptor = false, mini_rag = false, gemma = false, quarantine = false;
  for (const auto& f : files) {
    for (const auto& fn : f.functions) {
      const std::string lowered = text::lower(fn);
      interceptor = interceptor || contains(lowered, "interceptor");
      quarantine = quarantine || contains(lowered, "quarantine");
    }
    mini_rag = mini_rag || any_contains(f.imports, "mini_rag");
    gemma = gemma || any_contains(f.imports, "gemma");
  }
  Json patterns = Json::array();
  if (interceptor) patterns.push_back("Interceptor Pattern - Request processing pipeline");
  if (mini_rag) patterns.push_back("Mini RAG Pattern - Pattern-based retrieval");
  if (gemma) patterns.push_back("AI Integration Pattern - Gemma decision engine");
  if (quarantine) patterns.push_back("Security Pattern - Pattern quarantine system");
  Json arch = Json::object();
  arch["patterns"] = std::move(patterns);
  arch["layers"] = {"Presentation Layer - CLI and API interfaces",
                    "Intelligence Layer - Mini RAG and Gemma decision engine",
                    "Execution Layer - CTA handlers with security", "Learning Layer - Pattern storage and quarantine",
                    "Audit Layer - Complete decision traceability"};
  arch["components"] = {"MiniRAG Engine - Pattern matching core", "DecisionEngine - Gemma-powered intelligence",
                        "Interceptor - Request processing pipeline", "CTAs - Safe action execution",
                        "Audit System - Decision logging and rollback"};
  arch["data_flow"] = Json::array();
  return arch;
}

// Function and class counts cover Python files only, while the total and the component counts
// cover every file.
std::string CodebaseIndexer::_create_codebase_summary(const std::vector<FileAnalysis>& files,
                                                      const std::vector<ModuleAnalysis>& modules,
                                                      std::size_t entry_point_count) {
  std::size_t python = 0, functions = 0, classes = 0, mini_rag = 0, security = 0, ai = 0;
  for (const auto& f : files) {
    if (f.type == "python") {
      ++python;
      functions += f.functions.size();
      classes += f.classes.size();
    }
    const std::string summary = text::lower(f.summary);
    // Mini RAG files are counted by path, security and AI files by plain substring tests on the
    // lower-cased file summary.
    mini_rag += contains(f.path, "mini_rag");
    security += contains(summary, "quarantine") || contains(summary, "audit");
    ai += contains(summary, "gemma") || contains(summary, "ai");
  }
  std::string names;
  // Module names are joined with ", " in the order _group_by_modules found them.
  for (const auto& m : modules) names += (names.empty() ? "" : ", ") + m.name;
  return fmt::format(
      "Brivet Codebase Analysis - Training Session:\n"
      "• Total files analyzed: {}\n"
      "• Python files: {}\n"
      "• Total functions: {}\n"
      "• Total classes: {}\n"
      "• Modules identified: {} ({})\n"
      "\n"
      "Specialized Components:\n"
      "• Mini RAG components: {} files\n"
      "• Security components: {} files\n"
      "• AI integration points: {} files\n"
      "• Entry points detected: {}\n"
      "\n"
      "Architecture: Multi-layered AI system with pattern matching, decision routing, and comprehensive audit "
      "capabilities.\n"
      "Primary innovation: Mini RAG provides instant responses while Gemma consultation enables intelligent "
      "fallback decisions.",
      files.size(), python, functions, classes, modules.size(), names, mini_rag, security, ai, entry_point_count);
}

// Matches the stored path exactly, as written by analyze_codebase, and returns a copy of the first
// matching file record.
std::optional<Json> CodebaseIndexer::get_file_summary(const std::string& relative_path) const {
  if (!index_data.contains("files") || !index_data["files"].is_array()) return std::nullopt;
  for (const auto& f : index_data["files"]) {
    if (f.is_object() && f.contains("path") && f["path"] == relative_path) return f;
  }
  return std::nullopt;
}

// Case-insensitive substring search over every function name; results read "path:name", with an
// empty path part when a record lacks one, and an empty pattern returns every function.
std::vector<std::string> CodebaseIndexer::search_functions(const std::string& pattern) const {
  std::vector<std::string> out;
  if (!index_data.contains("files") || !index_data["files"].is_array()) return out;
  const std::string needle = text::lower(pattern);
  for (const auto& f : index_data["files"]) {
    if (!f.is_object() || !f.contains("functions") || !f["functions"].is_array()) continue;
    for (const auto& fn : f["functions"]) {
      if (!fn.is_string()) continue;
      const std::string name = fn.get<std::string>();
      if (contains(text::lower(name), needle)) out.push_back(text_member(f, "path") + ":" + name);
    }
  }
  return out;
}

// The key is a module name from _classify_module, such as "core" or "utilities"; a missing module
// or malformed entry gives an empty list.
std::vector<std::string> CodebaseIndexer::get_module_dependencies(const std::string& module_name) const {
  if (!index_data.contains("modules") || !index_data["modules"].is_object()) return {};
  const auto& modules = index_data["modules"];
  if (!modules.contains(module_name) || !modules[module_name].is_object()) return {};
  const auto& deps = modules[module_name].value("dependencies", Json::array());
  if (!deps.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& d : deps) {
    if (d.is_string()) out.push_back(d.get<std::string>());
  }
  return out;
}

// Returns an empty object when no index has been loaded yet.
Json CodebaseIndexer::get_architecture_overview() const {
  if (index_data.contains("architecture")) return index_data["architecture"];
  return Json::object();
}

// Adds one entry per matching file, so repeated phrases are expected; the gemma test is
// case-insensitive but the quarantine test matches the summary as written, and
// learning_opportunities is a fixed list.
Json CodebaseIndexer::get_training_insights() const {
  Json key_patterns = Json::array();
  Json security = Json::array();
  if (index_data.contains("files") && index_data["files"].is_array()) {
    for (const auto& f : index_data["files"]) {
      if (!f.is_object()) continue;
      const std::string path = text::lower(text_member(f, "path"));
      const std::string raw_summary = text_member(f, "summary");
      if (contains(path, "mini_rag")) key_patterns.push_back("Mini RAG pattern matching system");
      if (contains(text::lower(raw_summary), "gemma")) key_patterns.push_back("Gemma AI integration");
      if (contains(raw_summary, "quarantine")) security.push_back("Pattern quarantine security system");
    }
  }
  Json insights = Json::object();
  insights["key_patterns"] = std::move(key_patterns);
  insights["learning_opportunities"] = {"Understand Mini RAG decision flow", "Learn pattern matching algorithms",
                                        "Master Gemma consultation techniques", "Explore audit and rollback systems",
                                        "Study security-first architecture"};
  insights["architectural_insights"] = Json::array();
  insights["security_considerations"] = std::move(security);
  return insights;
}

}  // namespace brivet::training
