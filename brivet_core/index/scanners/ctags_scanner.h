// The scanner for a language that Universal Ctags knows and Brivet has no
// scanner of its own for (Rust, Java, C, C++, C#, Ruby, PHP, Kotlin, Lua,
// Perl, ...). It reads the file, sends its text to a ctags process of the
// shared engine, and turns every tag ctags gives into a symbol: kinds mapped
// onto the index's types, methods defined outside their type named
// "Type.method", end lines from ctags or the closing brace, arguments and
// return types from the signature, doc comments from the lines above.
// Summary and imports are the generic scanner's. Binary files are skipped;
// a file on which ctags fails (time limit, crash) is skipped with a warning.
// Safe to use from several threads at once.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brivet_core/index/scanners/ctags_process.h"
#include "brivet_core/index/scanners/doc_comments.h"
#include "brivet_core/index/scanners/generic_scanner.h"

namespace brivet::scanners {

class CtagsEngine;

class CtagsScanner : public GenericScanner {
 public:
  CtagsScanner(std::filesystem::path repo_path, std::string language, std::vector<std::string> extensions,
               std::shared_ptr<CtagsEngine> engine);

  // nullopt for an unreadable, empty or binary file, and when ctags fails on it.
  std::optional<ScanResult> scan_file(const std::filesystem::path& path) override;

  const std::shared_ptr<CtagsEngine>& engine() const { return engine_; }

 private:
  std::shared_ptr<CtagsEngine> engine_;
};

// True for bytes that are no text: a NUL among the first 8 KiB, or more
// than a quarter of them ill-formed UTF-8.
bool looks_binary(std::string_view bytes);

// Which doc comments a language (our name) writes.
DocStyle doc_style_for(const std::string& language);

// The symbols of one file's tags; `text` is what ctags was given.
std::vector<SymbolInfo> symbols_from_tags(std::vector<CtagsTag> tags, std::string_view text,
                                          const std::string& language);

}  // namespace brivet::scanners
