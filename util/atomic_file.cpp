/*
 * Replaces files atomically and coordinates shared JSON files between processes. AtomicFileWriter
 * writes into a locked temporary beside the target, optionally fsyncs it, then closes it and
 * renames it over the target. The process-wide WriteHistories throttles those fsyncs per path, and
 * also the sweeps that delete temporaries left by killed writers. FileLock serialises
 * read-modify-write cycles through a sibling ".lock" file, and update_json_file runs lock,
 * read_shared_json, merge and write in that order. A file that won't parse is renamed aside by
 * keep_damaged_file instead of being overwritten.
 */
#include "util/atomic_file.h"

#include <fmt/core.h>

#include "util/log.h"
#include "util/paths.h"
#include "util/time_format.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace brivet {
namespace fs = std::filesystem;

namespace {
// errno is read when this runs, so it must be built right after the failing call.
std::runtime_error sys_error(const std::string& what, const fs::path& path) {
  return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

// A writer holds an exclusive lock on its temporary file from creation to
// rename; one that was written to this recently may be being renamed.
constexpr time_t kSettledSeconds = 2;

// Calls `f(name)` for every entry of `dir` whose name starts with `prefix`.
template <class F>
void for_each_named(const fs::path& dir, const std::string& prefix, F&& f) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) f(std::string(e->d_name));
  }
  ::closedir(d);
}

// ".<name>.tmp.XXXXXX", mkstemp's six characters at the end.
bool temporary_name(std::string_view name) {
  // Requires more than twelve characters, a leading dot, and ".tmp." just before the last six
  // characters, as in ".state.json.tmp.a1B2c3".
  constexpr std::string_view kMark = ".tmp.";
  return name.size() > 1 + kMark.size() + 6 && name.front() == '.' &&
         name.substr(name.size() - 6 - kMark.size(), kMark.size()) == kMark;
}

// Removes `temp` when it is a regular file that no live writer holds.
bool remove_if_abandoned(const fs::path& temp) {
  struct stat st {};
  // lstat is used, so a symlink named like a temporary is neither followed nor removed.
  if (::lstat(temp.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The writer's lock ends when commit closes its descriptor, which happens before the rename. A
  // temporary without a lock could still be about to be renamed, so anything modified in the last
  // two seconds is left alone.
  if (st.st_mtime > ::time(nullptr) - kSettledSeconds) return false;
  const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  // Getting the exclusive lock without waiting means no open descriptor holds it. The unlink
  // happens while that lock is held.
  const bool abandoned = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  const bool removed = abandoned && ::unlink(temp.c_str()) == 0;
  ::close(fd);
  return removed;
}

// Removes ".<name>.tmp.XXXXXX" files beside `path` left by killed writers.
void remove_stale_temporaries(const fs::path& parent, const fs::path& path) {
  const std::string prefix = "." + path.filename().string() + ".tmp.";
  for_each_named(parent, prefix, [&](const std::string& name) {
    // Only names exactly six characters past the prefix count, matching mkostemp's suffix.
    if (name.size() == prefix.size() + 6) remove_if_abandoned(parent / name);
  });
}

// Per replaced file: when its bytes were last forced to the disk and when
// its directory was last swept for stale temporaries.
struct WriteHistory {
  std::chrono::steady_clock::time_point flushed{};
  std::chrono::steady_clock::time_point swept{};
};

class WriteHistories {
 public:
  // True when `path` was not flushed within the last second (and notes it flushed now).
  bool flush_due(const fs::path& path) { return due(path, &WriteHistory::flushed, std::chrono::seconds(1)); }
  // True when the temporaries beside `path` were not swept within a minute.
  bool sweep_due(const fs::path& path) { return due(path, &WriteHistory::swept, std::chrono::minutes(1)); }

 private:
  bool due(const fs::path& path, std::chrono::steady_clock::time_point WriteHistory::*member,
           std::chrono::steady_clock::duration interval) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    // When more than 4096 paths are tracked, all history is dropped, and each path's next call
    // counts as due.
    if (histories_.size() > 4096) histories_.clear();  // bounded: forgetting only costs an extra flush
    auto& last = histories_[path.string()].*member;
    // A zero time point means never recorded, so the first call for each path and member is always
    // due. The time is updated only when the call is due.
    if (last != std::chrono::steady_clock::time_point{} && now - last < interval) return false;
    last = now;
    return true;
  }

  std::mutex mutex_;
  std::unordered_map<std::string, WriteHistory> histories_;
};

WriteHistories& write_histories() {
  static WriteHistories histories;
  return histories;
}

fs::path parent_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

}  // namespace

AtomicFileWriter::AtomicFileWriter(const fs::path& path, std::optional<mode_t> mode, DiskFlush flush)
    : path_(path), flush_(flush) {
  const fs::path parent = parent_of(path);
  std::error_code ec;
  // Errors are ignored here; if the directory is still missing, mkostemp fails and the constructor
  // throws.
  paths::create_data_directories(parent, ec);

  temp_ = (parent / ("." + path.filename().string() + ".tmp.XXXXXX")).string();
  // mkostemp fills in the six X's inside temp_, so the temporary sits in the target's directory
  // and the rename stays within one filesystem.
  fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
  if (fd_ < 0) throw sys_error("cannot create temporary file for", path);
  ::flock(fd_, LOCK_EX | LOCK_NB);  // held until the rename: the file is in use

  mode_t final_mode = 0644;
  struct stat st {};
  // The final mode is the explicit one, else the existing target's permission bits, else 0644.
  // fchmod is needed because mkostemp creates the file readable only by its owner.
  if (mode) {
    final_mode = *mode;
  } else if (::stat(path.c_str(), &st) == 0) {
    final_mode = st.st_mode & 07777;
  }
  ::fchmod(fd_, final_mode);
}

AtomicFileWriter::~AtomicFileWriter() { abandon(); }

void AtomicFileWriter::abandon() noexcept {
  // This does nothing once fd_ is -1, so the destructor does not touch a file that was already
  // renamed or removed.
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(temp_.c_str());
  fd_ = -1;
}

void AtomicFileWriter::write(std::string_view piece) {
  if (fd_ < 0) throw std::runtime_error("cannot write " + path_.string() + ": the file is closed");
  const char* data = piece.data();
  std::size_t left = piece.size();
  // ::write may take fewer bytes than asked; the loop moves past what was written and retries on
  // EINTR.
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto err = sys_error("cannot write", path_);
      // After an error the temporary is gone and fd_ is -1, so any further write or commit throws.
      abandon();
      throw err;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

void AtomicFileWriter::commit() {
  if (fd_ < 0) throw std::runtime_error("cannot write " + path_.string() + ": the file is closed");
  // With DiskFlush::every_write, fsync runs on every commit; otherwise it runs at most once a
  // second per path.
  const bool sync = flush_ == DiskFlush::every_write || write_histories().flush_due(path_);
  const int fd = fd_;
  // fd_ is cleared before anything can fail, so the destructor never closes or unlinks again once
  // commit starts.
  fd_ = -1;
  const bool synced = !sync || ::fsync(fd) == 0;
  // close may overwrite errno, so the fsync error is saved. When no fsync ran, synced is true and
  // the saved value is unused.
  const int sync_errno = errno;
  const bool closed = ::close(fd) == 0;
  if (!synced || !closed) {
    if (!synced) errno = sync_errno;
    const auto err = sys_error("cannot write", path_);
    ::unlink(temp_.c_str());
    throw err;
  }
  // The rename replaces the target in one step, so readers see the whole old file or the whole new
  // one. On failure the temporary is removed and the target stays untouched.
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    const auto err = sys_error("cannot replace", path_);
    ::unlink(temp_.c_str());
    throw err;
  }
  // The sweep runs after the rename, so it never meets this writer's own temporary, and at most
  // once a minute per path.
  if (write_histories().sweep_due(path_)) remove_stale_temporaries(parent_of(path_), path_);
}

std::size_t sweep_abandoned_temporaries(const fs::path& dir) {
  std::size_t removed = 0;
  // Any dot file shaped like a temporary qualifies here, whatever target it belonged to. Only
  // files actually removed are counted.
  for_each_named(dir, ".", [&](const std::string& name) {
    if (temporary_name(name) && remove_if_abandoned(dir / name)) ++removed;
  });
  return removed;
}

void sweep_written_directories() {
  for (const fs::path& dir : paths::written_directories()) {
    if (const std::size_t n = sweep_abandoned_temporaries(dir)) {
      log::Logger("brivet.files").info(fmt::format("Removed {} temporary file(s) of interrupted writes in {}", n, dir.string()));
    }
  }
}

void write_file_atomic(const fs::path& path, std::string_view content, std::optional<mode_t> mode, DiskFlush flush) {
  // If write or commit throws, the destructor runs abandon, so no temporary is left behind.
  AtomicFileWriter writer(path, mode, flush);
  writer.write(content);
  writer.commit();
}

FileLock::FileLock(const fs::path& path) {
  // The lock lives on a sibling "<path>.lock" file because a rename replaces the target's inode,
  // and a lock on the old inode would not cover the new one. The lock file is never deleted.
  const fs::path lock_path = path.string() + ".lock";
  std::error_code ec;
  if (lock_path.has_parent_path()) fs::create_directories(lock_path.parent_path(), ec);
  fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw sys_error("cannot open lock file", lock_path);
  // Blocks until the lock is granted and retries when a signal interrupts; any other failure
  // closes the descriptor and throws.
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

std::string DamagedFile::message() const {
  return path.string() + " could not be parsed (" + error + "); kept it as " + kept_as.string();
}

DamagedFileError::DamagedFileError(DamagedFile file) : std::runtime_error(file.message()), file_(std::move(file)) {}

fs::path keep_damaged_file(const fs::path& path) {
  const std::string base = path.filename().string() + ".corrupt-" + timefmt::local_compact(timefmt::now_epoch());
  const fs::path parent = parent_of(path);
  fs::path target = parent / base;
  std::error_code ec;
  for (int n = 1; fs::exists(target, ec) || fs::is_symlink(target, ec); ++n) {
    target = parent / (base + "-" + std::to_string(n));
  }
  // A failed move throws, so the caller does not go on with the damaged file still in place.
  if (::rename(path.c_str(), target.c_str()) != 0) throw sys_error("cannot move aside damaged", path);
  return target;
}

// Returns the newest status-change time, in seconds with fractions, among the file's ".corrupt-"
// copies, or 0 when there are none.
double last_kept_aside(const fs::path& path) {
  const fs::path parent = parent_of(path);
  double newest = 0;
  for_each_named(parent, path.filename().string() + ".corrupt-", [&](const std::string& name) {
    struct stat st {};
    if (::lstat((parent / name).c_str(), &st) != 0) return;
    newest = std::max(newest, static_cast<double>(st.st_ctim.tv_sec) + static_cast<double>(st.st_ctim.tv_nsec) * 1e-9);
  });
  return newest;
}

SharedJsonRead read_shared_json(const fs::path& path) {
  SharedJsonRead read;
  std::string text;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // A missing file is not an error: existed stays false and the document keeps its default.
      if (errno == ENOENT) return read;
      throw sys_error("cannot open", path);
    }
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const auto err = sys_error("cannot read", path);
        ::close(fd);
        throw err;
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  read.existed = true;
  std::string error;
  try {
    Json doc = parse_json(text);
    // Only an object is accepted; a valid array or number is treated as damaged, the same as a
    // parse error.
    if (doc.is_object()) {
      read.document = std::move(doc);
      return read;
    }
    error = "the file does not hold a JSON object";
  } catch (const std::exception& e) {
    error = e.what();
  }
  // The damaged file is moved aside before returning, so the next write creates a fresh file and
  // the bad content is kept; the document stays at its default.
  read.damaged = DamagedFile{path, keep_damaged_file(path), std::move(error)};
  return read;
}

Json update_json_file(const fs::path& path,
                      const std::function<void(Json& current, const SharedJsonRead& read)>& merge) {
  // The lock is held across read, merge and write. Two updaters of one path through this function
  // therefore apply their merges one after the other, and neither is lost.
  FileLock lock(path);
  SharedJsonRead read = read_shared_json(path);
  Json current = std::move(read.document);
  // merge also receives the read result, so it can tell a new file (existed false) or a damaged
  // one from a normal read.
  merge(current, read);
  write_json_file(path, current);
  return current;
}

}  // namespace brivet
