// The fallback scanner for languages without a scanner of their own and for
// configuration and documentation files: a few regular expressions per file
// extension find one-line symbols, six shared expressions find import-like
// names.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brivet_core/index/scanners/base_scanner.h"

namespace brivet::scanners {

class GenericScanner : public BaseScanner {
 public:
  explicit GenericScanner(std::filesystem::path repo_path, std::string language = "unknown",
                          std::vector<std::string> extensions = {});

  // nullopt for an unreadable or empty file.
  std::optional<ScanResult> scan_file(const std::filesystem::path& path) override;

  // The first piece of this scanner's summary of a file ("Cpp file: util").
  // Two generic scanners' results for one file differ only in it and in
  // their language.
  std::string summary_head(const std::string& filename) const;
};

// The summary of a file's symbols as this scanner writes it ("Rust file:
// lib. Structs: A, B. 5 functions").
std::string generic_summary(const std::string& language, const std::string& stem,
                            const std::vector<SymbolInfo>& symbols);

// The import-like names the six shared expressions find in a text, in order,
// without repeats.
std::vector<std::string> generic_imports(const std::string& text);

// The extensions scanned for a (lower-cased) language name; empty for
// languages not in the table.
std::vector<std::string> generic_extensions(const std::string& language);

// A GenericScanner named `language` (as given) over `extensions`, or, when
// none are given, the table's extensions for the lower-cased language.
std::unique_ptr<GenericScanner> create_scanner(const std::string& language, const std::filesystem::path& repo_path,
                                               std::optional<std::vector<std::string>> extensions = std::nullopt);

}  // namespace brivet::scanners
