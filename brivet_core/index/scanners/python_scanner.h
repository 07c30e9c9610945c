// The Python scanner: strict UTF-8 reading, the syntax layer's definitions
// and imports turned into a scan result, with its own complexity rule
// (uncapped, except clauses counted).
#pragma once

#include <filesystem>
#include <optional>

#include "brivet_core/index/python_syntax.h"
#include "brivet_core/index/scanners/base_scanner.h"

namespace brivet::scanners {

class PythonScanner : public BaseScanner {
 public:
  explicit PythonScanner(std::filesystem::path repo_path);

  // Every failure (unreadable, not UTF-8, syntax error) is logged and gives nullopt.
  std::optional<ScanResult> scan_file(const std::filesystem::path& path) override;
};

// 1 + ifs/elifs, while and plain for loops, except clauses, and extra
// and/or operands; no upper bound.
int python_function_complexity(const python::BranchCounts& counts);

// Number of lines as Python's str.splitlines() counts them.
int python_line_count(std::string_view text);

}  // namespace brivet::scanners
