// What tells a file's versions apart without reading it: device, inode,
// size and modification time. Whole-file writes rename a new file into
// place (a new inode), so a changed file has a new stamp; a cache keyed by
// the stamp is read again only when the file changed.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>

namespace brivet {

struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec mtime{};

  // nullopt when the file cannot be found.
  static std::optional<FileStamp> of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  }

  bool operator==(const FileStamp& o) const {
    return device == o.device && inode == o.inode && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

}  // namespace brivet
