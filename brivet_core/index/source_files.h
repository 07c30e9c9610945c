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

// The largest file any reader of project files takes (the builds' own
// limits are lower or equal).
inline constexpr std::uintmax_t kMaxSourceFileSize = 1048576;

// Tells whether paths, symbolic links resolved, lie inside a project root.
// No reader takes a file whose real location is outside the project.
class ProjectBounds {
 public:
  explicit ProjectBounds(const std::filesystem::path& root);
  // True when `path` resolves to the root or a place below it; false when
  // it cannot be resolved (a broken link, a missing file).
  bool contains(const std::filesystem::path& path) const;
  // contains(), with a debug line naming a path that is left out.
  bool admits(const std::filesystem::path& path) const;

 private:
  std::string real_root_;  // empty when the root cannot be resolved
};

// Every regular file under `root` (or link to one inside the root) whose
// name ends in one of the suffixes (all matches of the first suffix, then of
// the second, ...). Each directory's entries are taken in name order, its
// files before its subdirectories. Hidden directories are walked; symbolic
// links to directories are not followed; FIFOs, devices, links leading
// outside the root, unreadable directories and entries whose size cannot be
// read are passed over.
std::vector<SourceFile> find_source_files(const std::filesystem::path& root, const SourceSearch& search);

// The bytes of a regular file (links followed) of at most `max_size`
// bytes. It is opened without blocking, so a FIFO or a device is refused
// rather than waited on or read for ever. On failure returns nullopt and sets
// `error` ("[Errno 2] No such file or directory: 'x.py'", "Not a regular
// file: 'x'", "File too large (2000000 bytes): 'x'").
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::string& error,
                                             std::uintmax_t max_size = kMaxSourceFileSize);

// Whole file as UTF-8 text, ill-formed bytes dropped, line ends made "\n".
// Reads as read_regular_file does; on failure returns nullopt and sets
// `error`.
std::optional<std::string> read_source_text(const std::filesystem::path& path, std::string& error);

// Whole file as strict UTF-8 text, line ends made "\n". Ill-formed UTF-8
// fails like a read error, with the decoder's message ("'utf-8' codec can't
// decode byte 0xff in position 3: invalid start byte").
std::optional<std::string> read_source_text_strict(const std::filesystem::path& path, std::string& error);

// Modification time in seconds since the epoch; nullopt when it cannot be read.
std::optional<double> modification_time(const std::filesystem::path& path);

}  // namespace brivet
