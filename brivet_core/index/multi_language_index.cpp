// The multi-language build of CodebaseIndexer and its building blocks: the
// extension survey, scanner choice, conversion of scan results to index
// records. The build itself runs through the project's IndexRefresher.
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/index/index_refresh.h"
#include "brivet_core/index/project_detector.h"
#include "brivet_core/index/scanners/base_scanner.h"
#include "brivet_core/index/scanners/ctags_engine.h"
#include "brivet_core/index/scanners/ctags_scanner.h"
#include "brivet_core/index/scanners/generic_scanner.h"
#include "brivet_core/index/scanners/go_scanner.h"
#include "brivet_core/index/scanners/javascript_scanner.h"
#include "brivet_core/index/scanners/python_scanner.h"
#include "brivet_core/index/scanners/scan_record.h"
#include "brivet_core/index/scanners/scanner_availability.h"
#include "brivet_core/index/tree_snapshot.h"
#include "util/console.h"
#include "util/log.h"
#include "util/text.h"

namespace brivet {
namespace fs = std::filesystem;
using scanners::BaseScanner;
namespace {

// Function-local static, built on the first call; every message from this file is logged under the
// "brivet_core.indexer" name.
const log::Logger& logger() {
  static const log::Logger l("brivet_core.indexer");
  return l;
}

// Which language's scanner a surveyed extension calls for.
const std::map<std::string, std::string>& extension_languages() {
  // Keys are lowercase extensions with the leading dot, matching what _survey_extensions stores
  // after lowering. Several keys share one language: ".ts" and ".tsx" both give "javascript", and
  // ".h" gives "cpp" rather than "c".
  static const std::map<std::string, std::string> table = {
      {".py", "python"}, {".js", "javascript"}, {".jsx", "javascript"}, {".ts", "javascript"},
      {".tsx", "javascript"}, {".mjs", "javascript"}, {".mts", "javascript"}, {".cts", "javascript"},
      {".go", "go"}, {".rs", "rust"}, {".java", "java"}, {".cpp", "cpp"},
      {".cc", "cpp"}, {".cxx", "cpp"}, {".hpp", "cpp"}, {".h", "cpp"},
      {".c", "c"}, {".rb", "ruby"}, {".php", "php"}, {".cs", "csharp"},
      {".swift", "swift"}, {".kt", "kotlin"}, {".kts", "kotlin"}};
  return table;
}

// These three languages never go to Ctags in _create_scanners_for_all_languages, even when Ctags
// knows them; they always get their own scanner or none.
bool own_scanner_language(const std::string& language) {
  return language == "python" || language == "javascript" || language == "go";
}

// Neither group is in the language table; each group gets one GenericScanner when any of its
// extensions was surveyed.
const std::vector<std::string> kConfigExtensions = {".json", ".yaml", ".yml", ".toml", ".ini", ".conf"};
const std::vector<std::string> kDocExtensions = {".md", ".txt", ".rst", ".adoc"};

// Returns true on the first extension of `group` found in `surveyed`; an empty group gives false.
bool any_surveyed(const std::set<std::string>& surveyed, const std::vector<std::string>& group) {
  for (const auto& ext : group) {
    if (surveyed.count(ext) > 0) return true;
  }
  return false;
}

// The scanner for a language of the table, or null with the warning when
// its component is not available.
std::unique_ptr<BaseScanner> make_language_scanner(const std::string& language, const fs::path& root) {
  // Each own-scanner language is checked for availability before construction, so a missing
  // component yields null and a warning instead of an exception.
  if (language == "python") {
    if (!scanners::scanner_available("python")) {
      logger().warning("PythonScanner not available - skipping .py files");
      return nullptr;
    }
    return std::make_unique<scanners::PythonScanner>(root);
  }
  if (language == "javascript") {
    if (!scanners::scanner_available("javascript")) {
      logger().warning("JavaScriptScanner not available - skipping JS/TS files");
      return nullptr;
    }
    return std::make_unique<scanners::JavaScriptScanner>(root);
  }
  if (language == "go") {
    if (!scanners::scanner_available("go")) {
      logger().warning("GoScanner not available - skipping .go files");
      return nullptr;
    }
    return std::make_unique<scanners::GoScanner>(root);
  }
  // Reached for table languages such as "rust" or "java" when Ctags is absent or did not claim the
  // extension; create_scanner chooses by the language name.
  if (!scanners::scanner_available("generic")) {
    logger().warning("GenericScanner not available - skipping " + language + " files");
    return nullptr;
  }
  return scanners::create_scanner(language, root);
}

}  // namespace

Json CodebaseIndexer::build_multi_language_index(bool force_rebuild) {
  // Both entry points report scanner availability before the refresh runs.
  scanners::report_scanner_availability_once();
  // The refresh works on this indexer, so the returned index_data is whatever the refresh left in
  // it.
  IndexRefresher::for_root(repo_path)->refresh(*this, force_rebuild);
  return index_data;
}

bool CodebaseIndexer::update_multi_language_index(bool force_rebuild) {
  scanners::report_scanner_availability_once();
  // Only the refresh's rebuilt flag is returned; fill_indexer=false is passed, and nothing else of
  // the result is read here.
  return IndexRefresher::for_root(repo_path)->refresh(*this, force_rebuild, /*fill_indexer=*/false).rebuilt;
}

std::set<std::string> CodebaseIndexer::_survey_extensions(const TreeSnapshot& snapshot) {
  std::set<std::string> out;
  for (const TreeEntry* entry : snapshot.entries()) {
    // Oversized files contribute no extension, so a tree whose only ".go" file is too large gets
    // no Go scanner.
    if (entry->size > scanners::kMaxScanFileSize) continue;
    // Wrapping in slashes makes one find match "brivet_venv" as a whole path component at any
    // depth. For example "a/brivet_venv/x.py" becomes "/a/brivet_venv/x.py/" and matches, while
    // "my_brivet_venv/x.py" does not.
    if (("/" + entry->relative + "/").find("/brivet_venv/") != std::string::npos) continue;
    const std::string ext = scanners::file_suffix(entry->filename);
    // Lowering merges ".PY" and ".py" into one entry; names without a suffix add nothing.
    if (!ext.empty()) out.insert(text::lower(ext));
  }
  return out;
}

std::set<std::string> CodebaseIndexer::_detect_all_file_extensions() const {
  try {
    // Any exception from building, walking or surveying yields an empty set after a warning, so
    // callers see no extensions rather than a failure.
    TreeSnapshot snapshot(repo_path, scanners::default_exclude_patterns(), own_data_paths());
    snapshot.walk();
    return _survey_extensions(snapshot);
  } catch (const std::exception& e) {
    logger().warning(std::string("Error detecting file extensions: ") + e.what());
    return {};
  }
}

Json CodebaseIndexer::_detect_project_profile() const {
  UniversalProjectDetector detector(repo_path);
  return profile_to_index_json(detector.detect());
}

std::vector<std::unique_ptr<BaseScanner>> CodebaseIndexer::_create_scanners_for_all_languages(
    const std::set<std::string>& extensions) const {
  std::vector<std::unique_ptr<BaseScanner>> out;
  std::set<std::string> done;
  // Universal Ctags takes every language it knows that has no scanner of
  // our own; without it those of the table go to the generic scanner.
  std::shared_ptr<scanners::CtagsEngine> ctags;
  // Ctags is created lazily and at most once, on the first extension without an own scanner. If
  // create returns null, later extensions fall back to the table.
  bool ctags_tried = false;
  // The set is iterated in sorted order, so when two extensions share a language the first one
  // alphabetically creates the scanner: ".cc" comes before ".cpp".
  for (const std::string& ext : extensions) {
    const auto it = extension_languages().find(ext);
    const bool own = it != extension_languages().end() && own_scanner_language(it->second);
    if (!own && !ctags_tried) {
      ctags = scanners::CtagsEngine::create();
      ctags_tried = true;
    }
    // Ctags is asked only about extensions without an own scanner, and it can claim extensions the
    // table lacks.
    std::optional<std::string> ctags_language = own || !ctags ? std::nullopt : ctags->language_of(ext);
    // An extension known to neither Ctags nor the table gets no scanner.
    if (!ctags_language && it == extension_languages().end()) continue;
    const std::string language = ctags_language ? *ctags_language : it->second;
    // `done` keeps one scanner per language. A language whose creation threw or returned null is
    // not recorded, so a later extension of it tries again.
    if (done.count(language) > 0) continue;
    try {
      // A Ctags scanner receives every extension Ctags lists for the language, not only the
      // surveyed one.
      auto scanner = ctags_language ? std::make_unique<scanners::CtagsScanner>(
                                          repo_path, language, ctags->extensions_of(language), ctags)
                                    : make_language_scanner(language, repo_path);
      if (!scanner) continue;
      out.push_back(std::move(scanner));
      done.insert(language);
      logger().info("✅ Added scanner for " + language);
    } catch (const std::exception& e) {
      logger().error("❌ Failed to create scanner for " + language + ": " + e.what());
      console::err(std::string("Scanner creation failed for ") + language + ": " + e.what() + "\n");
    }
  }
  // Each row holds its group by reference to the namespace-scope vectors, which outlive the loop
  // and the scanners built from them.
  const struct {
    const std::vector<std::string>& group;
    const char* language;
    const char* label;
    const char* short_label;
  } extra[] = {{kConfigExtensions, "config", "config", "config"},
               {kDocExtensions, "documentation", "documentation", "doc"}};
  for (const auto& e : extra) {
    if (!any_surveyed(extensions, e.group)) continue;
    if (!scanners::scanner_available("generic")) {
      logger().warning(std::string("GenericScanner not available - skipping ") + e.label + " files");
      continue;
    }
    try {
      out.push_back(std::make_unique<scanners::GenericScanner>(repo_path, e.language, e.group));
      logger().info(std::string("✅ Added scanner for ") + e.label + " files");
    } catch (const std::exception& ex) {
      logger().error(std::string("❌ Failed to create ") + e.short_label + " scanner: " + ex.what());
    }
  }
  return out;
}

std::unique_ptr<BaseScanner> CodebaseIndexer::_get_scanner_for_language(const std::string& language) const {
  // Python gets no scanner from this method, and "typescript" is accepted as another name for the
  // JavaScript scanner.
  if (language == "python") return nullptr;
  if (language == "javascript" || language == "typescript") {
    if (!scanners::scanner_available("javascript")) return nullptr;
    return std::make_unique<scanners::JavaScriptScanner>(repo_path);
  }
  if (language == "go") {
    if (!scanners::scanner_available("go")) return nullptr;
    return std::make_unique<scanners::GoScanner>(repo_path);
  }
  // A new Ctags engine is created on each call; it is used only if it lists extensions for the
  // language.
  if (const auto ctags = scanners::CtagsEngine::create()) {
    const auto extensions = ctags->extensions_of(language);
    if (!extensions.empty()) return std::make_unique<scanners::CtagsScanner>(repo_path, language, extensions, ctags);
  }
  if (!scanners::scanner_available("generic")) return nullptr;
  // The table is searched by value, so a table language such as "rust" goes to create_scanner.
  // Anything else gets a GenericScanner with an empty extension list after a warning.
  for (const auto& [ext, lang] : extension_languages()) {
    if (lang == language) return scanners::create_scanner(language, repo_path);
  }
  logger().warning("Unknown language: " + language + ", using generic scanner");
  return std::make_unique<scanners::GenericScanner>(repo_path, language, std::vector<std::string>{});
}

Json CodebaseIndexer::_convert_scan_results_to_index(const std::vector<scanners::ScanResult>& results) {
  Json files = Json::array();
  // One index record per scan result, in the same order.
  for (const auto& result : results) files.push_back(scanners::to_index_record(result));
  return files;
}

Json CodebaseIndexer::_build_symbol_map_from_results(const std::vector<scanners::ScanResult>& results) {
  // The symbol map is built from the same records that the file list would hold.
  return _build_symbol_map(_convert_scan_results_to_index(results));
}

}  // namespace brivet
