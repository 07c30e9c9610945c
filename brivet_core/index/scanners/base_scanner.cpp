/*
 * Implements the scanning steps every language scanner shares. find_files walks its own
 * TreeSnapshot of the project root with the scanner's exclude list and turns the entries
 * select_files keeps into SourceFile records. select_files keeps files within the size limit that
 * end in one of the scanner's extensions, grouped by extension order. scan_all runs the subclass's
 * scan_file over each found file, logging and skipping any that throw. read_file and
 * calculate_complexity serve scan_file implementations, and file_stem and file_suffix are free
 * file-name helpers.
 */
#include "brivet_core/index/scanners/base_scanner.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "util/log.h"

namespace brivet::scanners {
namespace fs = std::filesystem;
namespace {

const log::Logger& logger() {
  static const log::Logger l("brivet_core.scanners.base_scanner");
  return l;
}

// Non-overlapping occurrences of `word` in `text`.
int count_occurrences(std::string_view text, std::string_view word) {
  int n = 0;
  // The search resumes after the whole match, so "ifif" counts 2 for "if", and a word inside a
  // longer one counts too: "verify" holds one "if".
  for (std::size_t pos = text.find(word); pos != std::string_view::npos; pos = text.find(word, pos + word.size())) {
    ++n;
  }
  return n;
}

}  // namespace

const std::vector<std::string>& default_exclude_patterns() {
  static const std::vector<std::string> patterns = {
      "__pycache__", ".git", "node_modules", ".pytest_cache", "logs", "data", ".vscode", ".idea",
      "venv",        "env",  "dist",         "build",         ".next", "target", "vendor"};
  return patterns;
}

BaseScanner::BaseScanner(fs::path repo_path, std::string language, std::vector<std::string> extensions,
                         std::vector<std::string> exclude_patterns)
    : repo_path_(std::move(repo_path)),
      language_(std::move(language)),
      extensions_(std::move(extensions)),
      exclude_patterns_(std::move(exclude_patterns)) {}

std::vector<SourceFile> BaseScanner::find_files() const {
  TreeSnapshot snapshot(repo_path_, exclude_patterns_);
  snapshot.walk();
  std::vector<SourceFile> out;
  for (const TreeEntry* entry : select_files(snapshot)) {
    // The absolute path is the root joined with the relative one; the nanosecond mtime becomes
    // seconds as a double.
    out.push_back(SourceFile{repo_path_ / entry->relative, entry->relative, entry->filename,
                             static_cast<double>(entry->mtime_ns) * 1e-9, entry->size});
  }
  return out;
}

std::vector<const TreeEntry*> BaseScanner::select_files(const TreeSnapshot& snapshot) const {
  const std::vector<const TreeEntry*> entries = snapshot.entries();
  // The comparison is of whole vectors, order included. Only a list that differs from the default
  // makes each entry's directories be checked below; with the default list that check is skipped.
  const bool default_exclusions = exclude_patterns_ == default_exclude_patterns();
  // Each entry goes to the first extension it ends in, as in find_files.
  std::vector<std::vector<const TreeEntry*>> per_extension(extensions_.size());
  for (const TreeEntry* entry : entries) {
    if (entry->size > kMaxScanFileSize) continue;
    for (std::size_t k = 0; k < extensions_.size(); ++k) {
      const std::string& ext = extensions_[k];
      const std::string& name = entry->filename;
      // A case-sensitive suffix test: ".py" does not match "A.PY", and "x.d.ts" matches ".ts".
      if (name.size() < ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) continue;
      if (default_exclusions || !has_excluded_component(entry->relative)) per_extension[k].push_back(entry);
      // The loop ends at the first matching extension even when the entry was excluded, so an
      // excluded file is never kept under a later extension.
      break;
    }
  }
  std::vector<const TreeEntry*> out;
  // All matches of the first extension come first, in snapshot order, then those of the second,
  // and so on.
  for (auto& group : per_extension) out.insert(out.end(), group.begin(), group.end());
  return out;
}

bool BaseScanner::has_excluded_component(const std::string& relative) const {
  std::size_t start = 0;
  // Only components before the last "/" are checked, and they must equal a pattern exactly. With
  // "build" excluded, "src/build/a.js" is excluded but a file named "a/build" is not.
  for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', start)) {
    const std::string part = relative.substr(start, slash - start);
    if (std::find(exclude_patterns_.begin(), exclude_patterns_.end(), part) != exclude_patterns_.end()) return true;
    start = slash + 1;
  }
  return false;
}

std::vector<ScanResult> BaseScanner::scan_all() {
  const std::vector<SourceFile> files = find_files();
  logger().info("Scanning " + std::to_string(files.size()) + " " + language_ + " files...");
  std::vector<ScanResult> results;
  for (const auto& file : files) {
    try {
      // A nullopt result drops the file silently; only thrown exceptions are logged.
      auto result = scan_file(file.path);
      if (result) {
        results.push_back(std::move(*result));
        logger().debug("Scanned: " + file.path.string());
      }
    } catch (const std::exception& e) {
      logger().warning("Failed to scan " + file.path.string() + ": " + e.what());
    }
  }
  logger().info("Successfully scanned " + std::to_string(results.size()) + " " + language_ + " files");
  return results;
}

std::optional<std::string> BaseScanner::read_file(const fs::path& path) const {
  std::string error;
  auto text = read_source_text(path, error);
  if (!text) logger().warning("Could not read " + path.string() + ": " + error);
  return text;
}

int BaseScanner::calculate_complexity(std::string_view text) const {
  int score = 1;
  // Plain substring counts: "if (x) {} else {}" scores 1+1+1 = 3, while "elif" and "format" add 1
  // each for "if" and "for".
  for (const char* word : {"if", "else", "for", "while", "switch", "case"}) score += count_occurrences(text, word);
  return std::min(score, 10);
}

std::string BaseScanner::relative_path(const fs::path& path) const {
  const fs::path rel = path.lexically_relative(repo_path_);
  // lexically_relative gives an empty path when no relative form exists, for example under a
  // different root name; the whole path is used then.
  return rel.empty() ? path.generic_string() : rel.generic_string();
}

std::string file_stem(const std::string& filename) {
  const std::size_t dot = filename.rfind('.');
  // A name with no dot, a leading dot only (".bashrc") or a trailing dot ("a.") is returned whole;
  // "a.tar.gz" gives "a.tar".
  if (dot == std::string::npos || dot == 0 || dot + 1 == filename.size()) return filename;
  return filename.substr(0, dot);
}

std::string file_suffix(const std::string& filename) {
  const std::size_t dot = filename.rfind('.');
  // By the same rule, "a.tar.gz" gives ".gz", and ".bashrc" and "a." give "".
  if (dot == std::string::npos || dot == 0 || dot + 1 == filename.size()) return "";
  return filename.substr(dot);
}

}  // namespace brivet::scanners
