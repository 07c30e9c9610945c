// Whole-file writes that never leave half a file (temporary file in the same
// directory, then rename), and an advisory lock for read-modify-write of a
// file shared between threads and processes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/json_io.h"

namespace brivet {

// When a replaced file's bytes are forced to the disk. Either way a killed
// process leaves the old file or the new one, whole.
enum class DiskFlush {
  every_write,  // before the rename: the file survives a power cut as written
  // At most once a second per file (for files rewritten on every request,
  // such as counters): a power cut may lose the last second of writes.
  at_most_every_second,
};

// Replaces `path` with `content`. Parent directories are created. The file
// gets `mode` when given, else the mode of the file it replaces, else 0644.
// Throws std::runtime_error on failure (the old file stays). Temporary files
// of earlier writes of the same file that a killed process left behind
// (".<name>.tmp.XXXXXX" that no live writer holds) are removed.
void write_file_atomic(const std::filesystem::path& path, std::string_view content,
                       std::optional<mode_t> mode = std::nullopt, DiskFlush flush = DiskFlush::every_write);

// The same replacement written piece by piece, for files too large to hold
// in memory: the pieces go to the temporary file, and commit() replaces
// `path` with it. Without commit() (an exception, a write that failed) the
// temporary file is removed and `path` is left as it was. Modes, flushing
// and the sweep of stale temporaries are those of write_file_atomic. One
// thread at a time; throws std::runtime_error on failure.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(const std::filesystem::path& path, std::optional<mode_t> mode = std::nullopt,
                            DiskFlush flush = DiskFlush::every_write);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  void write(std::string_view piece);
  // Forces the bytes out as `flush` says and renames the file into place.
  void commit();

 private:
  void abandon() noexcept;

  std::filesystem::path path_;
  std::string temp_;
  DiskFlush flush_;
  int fd_ = -1;
};

// Removes the temporary files that writes killed mid-way left directly in
// `dir` (".<name>.tmp.XXXXXX"); a writer holds a lock on its temporary file,
// so a write in progress in another process is never touched. For start-up.
// Returns how many were removed.
std::size_t sweep_abandoned_temporaries(const std::filesystem::path& dir);

// Sweeps each of paths::written_directories(), logging what it removed.
void sweep_written_directories();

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

// A shared JSON file that could not be parsed (or was not a JSON object) and
// was moved aside instead of being overwritten.
struct DamagedFile {
  std::filesystem::path path;     // where it was
  std::filesystem::path kept_as;  // "<name>.corrupt-YYYYMMDD_HHMMSS[-n]" beside it
  std::string error;              // why it could not be used

  // "<path> could not be parsed (<error>); kept it as <kept_as>"
  std::string message() const;
};

// A JSON object file as read for an update.
struct SharedJsonRead {
  Json document = Json::object();      // {} when the file is missing or damaged
  bool existed = false;                // the file was there (damaged or not)
  std::optional<DamagedFile> damaged;  // set when it was kept aside
};

// Thrown where a damaged file was kept aside and the operation could not go on.
class DamagedFileError : public std::runtime_error {
 public:
  explicit DamagedFileError(DamagedFile file);
  const DamagedFile& file() const { return file_; }

 private:
  DamagedFile file_;
};

// Reads a JSON object file that other threads and processes update; the
// caller holds its FileLock. A file that cannot be parsed or is not an
// object is renamed aside (so that no smaller document replaces it); a file
// that cannot be read at all throws and is left where it is.
SharedJsonRead read_shared_json(const std::filesystem::path& path);

// Renames `path` to a free "<name>.corrupt-<local time>" beside it.
std::filesystem::path keep_damaged_file(const std::filesystem::path& path);

// Seconds since the epoch when the newest copy of `path` was kept aside
// (ctime of its "<name>.corrupt-*" siblings); 0 when there is none.
double last_kept_aside(const std::filesystem::path& path);

// Under the file's lock: reads the current document as read_shared_json
// does, lets `merge` change it (`current` starts as the document read;
// `read` tells whether the file was damaged and kept aside), writes it whole.
// Returns the document written.
Json update_json_file(const std::filesystem::path& path,
                      const std::function<void(Json& current, const SharedJsonRead& read)>& merge);

}  // namespace brivet
