// The common base of the language scanners: finding a language's files under
// a project root (extensions in order, excluded directories, a size limit),
// reading them, the plain-text complexity rule, and the scan loop with its
// log lines. Also the two records a scan produces, distinct from the code
// index's records of the same names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brivet_core/index/scanners/scan_result.h"
#include "brivet_core/index/source_files.h"
#include "brivet_core/index/tree_snapshot.h"

namespace brivet::scanners {

// Files larger than this many bytes are not scanned.
inline constexpr std::uintmax_t kMaxScanFileSize = 1048576;

// Directory names no scanner walks into.
const std::vector<std::string>& default_exclude_patterns();

class BaseScanner {
 public:
  virtual ~BaseScanner() = default;
  BaseScanner(const BaseScanner&) = delete;
  BaseScanner& operator=(const BaseScanner&) = delete;

  const std::filesystem::path& repo_path() const { return repo_path_; }
  const std::string& language() const { return language_; }
  const std::vector<std::string>& extensions() const { return extensions_; }
  const std::vector<std::string>& exclude_patterns() const { return exclude_patterns_; }

  // Matches of the first extension in walk order, then of the second, ...;
  // excluded directories and files above the size limit left out.
  virtual std::vector<SourceFile> find_files() const;

  // The same files, taken from a snapshot of the project tree (which holds
  // regular files only); find_files walks a snapshot of its own.
  virtual std::vector<const TreeEntry*> select_files(const TreeSnapshot& snapshot) const;

  // One file's result; nullopt when the scanner drops the file. May throw.
  virtual std::optional<ScanResult> scan_file(const std::filesystem::path& path) = 0;

  // Scans every file found, in file order; a file whose scan throws is
  // logged and skipped.
  virtual std::vector<ScanResult> scan_all();

  // UTF-8 text with undecodable bytes dropped and line ends made "\n";
  // nullopt (and a warning) when the file cannot be read.
  virtual std::optional<std::string> read_file(const std::filesystem::path& path) const;

  // 1 + plain-substring occurrences of if/else/for/while/switch/case, at most 10.
  virtual int calculate_complexity(std::string_view text) const;

 protected:
  BaseScanner(std::filesystem::path repo_path, std::string language, std::vector<std::string> extensions,
              std::vector<std::string> exclude_patterns = default_exclude_patterns());

  // True when a directory component of the relative path is excluded.
  bool has_excluded_component(const std::string& relative) const;

  // "/"-separated path of `path` relative to the project root.
  std::string relative_path(const std::filesystem::path& path) const;

 private:
  std::filesystem::path repo_path_;
  std::string language_;
  std::vector<std::string> extensions_;
  std::vector<std::string> exclude_patterns_;
};

// Python's Path.stem: the file name without its last extension.
std::string file_stem(const std::string& filename);
// Python's Path.suffix: the file name's last extension with its point, or "".
std::string file_suffix(const std::string& filename);

}  // namespace brivet::scanners
