// Internal to the project detector (project_detector.cpp and
// build_file_profiles.cpp): reading marker files, counting source files by
// name ending, and small text helpers. Not for other callers.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivet {

class Regex;

namespace detector {

using Strings = std::vector<std::string>;

inline constexpr std::size_t kMaxDependencies = 20;

// A marker file's text; only a regular file inside the project is read.
// Throws std::runtime_error with the reason otherwise (not UTF-8, a link
// leading out, a FIFO, ...).
std::string read_text(const std::filesystem::path& root, const std::filesystem::path& path);

// Whether `rel` exists under `root` (links followed; errors read as absent).
bool exists(const std::filesystem::path& root, const std::string& rel);

// The names of the regular files (or links to them) directly in `dir`
// ending in `ending`, sorted.
Strings root_files_ending_in(const std::filesystem::path& dir, std::string_view ending);

// For each suffix, the number of entries (files, directories, links) under
// `root` whose names end in it. One walk; links to directories are not
// entered and unreadable directories are passed over.
std::vector<std::size_t> count_name_endings(const std::filesystem::path& root, const Strings& suffixes);

// The counts of every ending in `all_endings`, from one walk made on the
// first question. Not safe to share between threads.
class EndingCounts {
 public:
  EndingCounts(std::filesystem::path root, Strings all_endings);
  // The entries whose names end in any of `endings` (each must be one of
  // the endings given at construction).
  std::size_t count(const Strings& endings);

 private:
  std::filesystem::path root_;
  Strings all_;
  std::optional<std::map<std::string, std::size_t>> counts_;
};

bool contains(const Strings& list, const std::string& value);
Strings first_dependencies(const Strings& all);
std::optional<std::string> first_group(const Regex& regex, std::string_view text);
// Group 1 of every match, in order, without repeats.
Strings all_first_groups(const Regex& regex, std::string_view text);

}  // namespace detector
}  // namespace brivet
