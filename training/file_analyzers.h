// The per-kind file analysers of the self-analysis indexer: Python (through
// the Python syntax layer), YAML, JSON, Markdown and plain text. Each
// yields a file record, or nothing when the file cannot be read (or, for
// JSON, is not UTF-8); other failures are thrown to the caller.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "training/file_analysis.h"

namespace brivet::training {

// Dispatches on the lower-cased extension: ".py", ".yaml", ".json", ".md";
// everything else (".yml" and ".txt" included) is plain text.
// `full_path` is read; `relative` becomes the record's path.
std::optional<FileAnalysis> analyze_file(const std::filesystem::path& full_path, const std::string& relative);

std::optional<FileAnalysis> analyze_python_file(const std::filesystem::path& full_path, const std::string& relative);
std::optional<FileAnalysis> analyze_yaml_file(const std::filesystem::path& full_path, const std::string& relative);
std::optional<FileAnalysis> analyze_json_file(const std::filesystem::path& full_path, const std::string& relative);
std::optional<FileAnalysis> analyze_markdown_file(const std::filesystem::path& full_path, const std::string& relative);
std::optional<FileAnalysis> analyze_text_file(const std::filesystem::path& full_path, const std::string& relative);

// min(1.0, (functions + classes + characters / 1000) / 20), two decimals.
double python_complexity(std::size_t functions, std::size_t classes, std::size_t characters);

}  // namespace brivet::training
