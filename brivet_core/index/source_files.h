// Finding and reading source files for the index builds: a walk under the
// project root with whole-component directory exclusions and a size limit,
// and reading as UTF-8 with undecodable bytes dropped and CR / CR LF line
// ends read as "\n".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brivet {

struct SourceFile {
  std::filesystem::path path;  // root joined with `relative`
  std::string relative;        // "/"-separated, relative to the root
  std::string filename;        // last component
  double mtime = 0;            // seconds since the epoch, with fraction
  std::uintmax_t size = 0;
};

struct SourceSearch {
  std::vector<std::string> suffixes;       // case-sensitive name endings, e.g. ".py"
  std::vector<std::string> excluded_dirs;  // whole path components below the root
  std::uintmax_t max_size = 0;             // larger files are left out
};

// Every entry under `root` whose name ends in one of the suffixes (all
// matches of the first suffix, then of the second, ...). Each directory's
// entries are taken in name order, its files before its subdirectories.
// Hidden directories are walked; symbolic links to directories are not
// followed; unreadable directories and entries whose size cannot be read
// are passed over.
std::vector<SourceFile> find_source_files(const std::filesystem::path& root, const SourceSearch& search);

// Whole file as UTF-8 text, ill-formed bytes dropped, line ends made "\n".
// On failure returns nullopt and sets `error` ("[Errno 2] No such file or
// directory: 'x.py'").
std::optional<std::string> read_source_text(const std::filesystem::path& path, std::string& error);

// Whole file as strict UTF-8 text, line ends made "\n". Ill-formed UTF-8
// fails like a read error, with the decoder's message ("'utf-8' codec can't
// decode byte 0xff in position 3: invalid start byte").
std::optional<std::string> read_source_text_strict(const std::filesystem::path& path, std::string& error);

// Modification time in seconds since the epoch; nullopt when it cannot be read.
std::optional<double> modification_time(const std::filesystem::path& path);

}  // namespace brivet
