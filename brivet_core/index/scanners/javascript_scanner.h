// The JavaScript/TypeScript scanner: functions, methods, classes (and, in
// TypeScript files, interfaces, type aliases and method signatures), imports
// and exports found with regular expressions over the text with comments and
// literals blanked; block ends by brace counting.
#pragma once

#include <filesystem>
#include <optional>

#include "brivet_core/index/scanners/base_scanner.h"

namespace brivet::scanners {

class JavaScriptScanner : public BaseScanner {
 public:
  explicit JavaScriptScanner(std::filesystem::path repo_path);

  // nullopt for an unreadable or empty file. Files ending in .ts, .tsx, .mts
  // or .cts get the language "typescript", all others "javascript".
  std::optional<ScanResult> scan_file(const std::filesystem::path& path) override;
};

}  // namespace brivet::scanners
