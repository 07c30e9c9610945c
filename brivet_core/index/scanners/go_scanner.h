// The Go scanner: functions, methods (named Type.Method), structs,
// interfaces and other named types found with regular expressions over the
// text with comments and literals blanked; block ends by brace counting;
// capitalised names exported.
#pragma once

#include <filesystem>
#include <optional>

#include "brivet_core/index/scanners/base_scanner.h"

namespace brivet::scanners {

class GoScanner : public BaseScanner {
 public:
  explicit GoScanner(std::filesystem::path repo_path);

  // nullopt for an unreadable or empty file.
  std::optional<ScanResult> scan_file(const std::filesystem::path& path) override;
};

}  // namespace brivet::scanners
