// Whole-file writes that never leave half a file (temporary file in the same
// directory, then rename), and an advisory lock for read-modify-write of a
// file shared between threads and processes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "util/json_io.h"

namespace brivet {

// Replaces `path` with `content`. Parent directories are created. The file
// gets `mode` when given, else the mode of the file it replaces, else 0644. Throws std::runtime_error on failure (the old file stays).
void write_file_atomic(const std::filesystem::path& path, std::string_view content,
                       std::optional<mode_t> mode = std::nullopt);

// Holds an exclusive flock on "<path>.lock" for its lifetime. Excludes other
// threads of this process as well as other processes.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// Under the file's lock: reads the current document (an empty object when the
// file is missing or unreadable), lets `merge` change it, writes it whole.
// Returns the document written.
Json update_json_file(const std::filesystem::path& path, const std::function<void(Json&)>& merge);

}  // namespace brivet
