#include "util/atomic_file.h"

#include "util/paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace brivet {
namespace fs = std::filesystem;

namespace {
std::runtime_error sys_error(const std::string& what, const fs::path& path) {
  return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}
}  // namespace

void write_file_atomic(const fs::path& path, std::string_view content, std::optional<mode_t> mode) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  paths::create_data_directories(parent, ec);

  std::string tmpl = (parent / ("." + path.filename().string() + ".tmp.XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw sys_error("cannot create temporary file for", path);

  mode_t final_mode = 0644;
  struct stat st {};
  if (mode) {
    final_mode = *mode;
  } else if (::stat(path.c_str(), &st) == 0) {
    final_mode = st.st_mode & 07777;
  }
  ::fchmod(fd, final_mode);

  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto err = sys_error("cannot write", path);
      ::close(fd);
      ::unlink(tmpl.c_str());
      throw err;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const auto err = sys_error("cannot write", path);
    ::unlink(tmpl.c_str());
    throw err;
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const auto err = sys_error("cannot replace", path);
    ::unlink(tmpl.c_str());
    throw err;
  }
}

FileLock::FileLock(const fs::path& path) {
  const fs::path lock_path = path.string() + ".lock";
  std::error_code ec;
  if (lock_path.has_parent_path()) fs::create_directories(lock_path.parent_path(), ec);
  fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw sys_error("cannot open lock file", lock_path);
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const auto err = sys_error("cannot lock", lock_path);
      ::close(fd_);
      throw err;
    }
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

Json update_json_file(const fs::path& path, const std::function<void(Json&)>& merge) {
  FileLock lock(path);
  Json current = Json::object();
  std::error_code ec;
  if (fs::exists(path, ec)) {
    try {
      current = read_json_file(path);
    } catch (const std::exception&) {
      current = Json::object();
    }
  }
  merge(current);
  write_json_file(path, current);
  return current;
}

}  // namespace brivet
