// A whole file mapped read-only into memory (pages read in at once), for
// caches that are read in place rather than copied. Unmapped when
// destroyed. Safe to read from any thread.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace brivet {

class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    found_ = true;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      size_ = static_cast<std::size_t>(st.st_size);
      void* p = size_ ? ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0) : nullptr;
      if (p != MAP_FAILED) {
        data_ = p;
        readable_ = true;
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_) ::munmap(data_, size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // False when the file could not be opened (missing, or no access).
  bool found() const { return found_; }
  // False when it was found but is no regular file or could not be mapped.
  bool readable() const { return readable_; }
  // The file's bytes; empty unless readable().
  std::string_view bytes() const { return readable_ ? std::string_view(static_cast<const char*>(data_), size_) : ""; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  bool found_ = false;
  bool readable_ = false;
};

}  // namespace brivet
