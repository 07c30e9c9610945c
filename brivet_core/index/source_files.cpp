/*
 * Walks a project tree to collect files by name suffix, and reads files as raw bytes or as UTF-8
 * text. find_source_files resolves the root once into a ProjectBounds and runs a recursive Walk.
 * The Walk buckets matches by suffix, and the buckets are then joined in suffix order.
 * ProjectBounds uses realpath so that entries whose real location leaves the root are refused.
 * read_regular_file checks a file's type and size before reading it in chunks under the limit;
 * read_source_text and read_source_text_strict build on it, either dropping or rejecting
 * ill-formed UTF-8, and both turn CR and CR LF into "\n".
 */
#include "brivet_core/index/source_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/log.h"
#include "util/text.h"

namespace brivet {
namespace fs = std::filesystem;
namespace {

// The size test comes first so that the subtraction cannot wrap around when the suffix is longer
// than the name.
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// For example, 5 s with 250000000 ns gives 5.25.
double to_epoch(const struct timespec& ts) {
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

const log::Logger& logger() {
  static const log::Logger l("brivet_core.source_files");
  return l;
}

// per_suffix holds one bucket per suffix, at the same index as in search.suffixes. This is what
// makes the output grouped by suffix order.
struct Walk {
  const SourceSearch& search;
  const ProjectBounds& bounds;
  std::vector<std::vector<SourceFile>> per_suffix;

  // All names are read and the directory is closed before any recursion, so only one directory
  // handle is open at a time however deep the tree is.
  void directory(const fs::path& dir, const std::string& rel) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;  // unreadable directories are passed over
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (const dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      entries.emplace_back(e->d_name, e->d_type);
    }
    closedir(d);
    // Sorting the (name, type) pairs puts the entries in byte order of their names.
    std::sort(entries.begin(), entries.end());

    std::vector<std::string> subdirs;
    for (auto& [name, type] : entries) {
      const fs::path path = dir / name;
      bool is_dir = type == DT_DIR;
      // Some filesystems report DT_UNKNOWN. lstat is used rather than stat so that a link to a
      // directory is not taken for a directory and is never walked.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      // Exclusions compare whole names and apply only to directories, so a file with an excluded
      // name is still considered.
      if (is_dir && std::find(search.excluded_dirs.begin(), search.excluded_dirs.end(), name) !=
                        search.excluded_dirs.end()) {
        continue;  // nothing below an excluded component is taken
      }
      // The first suffix that matches decides the outcome, and every path through the loop ends in
      // break. A name ending in two listed suffixes therefore lands in one bucket at most.
      for (std::size_t k = 0; k < search.suffixes.size(); ++k) {
        if (!ends_with(name, search.suffixes[k])) continue;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) break;  // FIFOs, devices, broken links
        // A max_size of 0 admits only empty files.
        if (static_cast<std::uintmax_t>(st.st_size) > search.max_size) break;
        // stat follows links, so link entries and entries of unknown type get the realpath test.
        // Plain DT_REG entries skip that cost.
        if (type != DT_REG && !bounds.admits(path)) break;
        SourceFile f;
        f.path = path;
        f.relative = rel.empty() ? name : rel + "/" + name;
        f.filename = name;
        f.mtime = to_epoch(st.st_mtim);
        f.size = static_cast<std::uintmax_t>(st.st_size);
        per_suffix[k].push_back(std::move(f));
        break;
      }
      // Subdirectories are walked only after the loop, which puts each directory's files before
      // its subdirectories.
      if (is_dir) subdirs.push_back(name);
    }
    for (const auto& name : subdirs) directory(dir / name, rel.empty() ? name : rel + "/" + name);
  }
};

// Turns a lone CR into LF and CR LF into a single LF by skipping the following LF, so "a\r\nb\rc"
// becomes "a\nb\nc".
std::string normalize_line_ends(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '\r') {
      out += '\n';
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  return out;
}

bool is_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

// realpath with a null buffer allocates its result, which is freed once copied. The trailing '/'
// makes the prefix test respect component boundaries, so a root of /a/b does not contain /a/bc.
ProjectBounds::ProjectBounds(const fs::path& root) {
  if (char* real = ::realpath(root.c_str(), nullptr)) {
    real_root_ = real;
    std::free(real);
    if (real_root_.back() != '/') real_root_ += '/';
  }
}

bool ProjectBounds::admits(const fs::path& path) const {
  if (contains(path)) return true;
  logger().debug("Skipped " + path.string() + ": it leads outside the project root");
  return false;
}

bool ProjectBounds::contains(const fs::path& path) const {
  if (real_root_.empty()) return false;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return false;
  std::string resolved = real;
  std::free(real);
  // Appending '/' lets the root itself match: "/p" becomes "/p/", which equals the stored root.
  resolved += '/';
  return resolved.compare(0, real_root_.size(), real_root_) == 0;
}

std::vector<SourceFile> find_source_files(const fs::path& root, const SourceSearch& search) {
  const ProjectBounds bounds(root);
  Walk walk{search, bounds, std::vector<std::vector<SourceFile>>(search.suffixes.size())};
  walk.directory(root, "");
  std::vector<SourceFile> out;
  for (auto& group : walk.per_suffix) {
    for (auto& f : group) out.push_back(std::move(f));
  }
  return out;
}

namespace {

// Always returns nullopt, so callers can return its result directly after `error` is set.
std::optional<std::string> fail_with(int err, const fs::path& path, std::string& error) {
  error = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path.string() + "'";
  return std::nullopt;
}

// Length of the well-formed UTF-8 sequence at `i` (0 when ill-formed);
// `reason` says why it is not, in the decoder's words.
std::size_t utf8_sequence(std::string_view s, std::size_t i, const char*& reason) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    reason = "invalid start byte";
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      reason = "unexpected end of data";
      return 0;
    }
    const unsigned char lower = k == 1 ? lo : 0x80, upper = k == 1 ? hi : 0xBF;
    if (b(i + k) < lower || b(i + k) > upper) {
      reason = "invalid continuation byte";
      return 0;
    }
  }
  return len;
}

}  // namespace

std::optional<std::string> read_regular_file(const fs::path& path, std::string& error, std::uintmax_t max_size) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer. Regular files
  // read the same either way.
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  // Fd closes the descriptor on every return below.
  if (file.fd < 0) return fail_with(errno, path, error);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return fail_with(errno, path, error);
  if (S_ISDIR(st.st_mode)) return fail_with(EISDIR, path, error);
  if (!S_ISREG(st.st_mode)) {
    error = "Not a regular file: '" + path.string() + "'";
    return std::nullopt;
  }
  auto too_large = [&](const std::string& size) -> std::optional<std::string> {
    error = "File too large (" + size + " bytes): '" + path.string() + "'";
    return std::nullopt;
  };
  // The fstat size rejects large files before anything is read. The limit is tested again while
  // reading because the file can grow after fstat, and a limit of 1048576 then gives "File too
  // large (over 1048576 bytes)".
  if (static_cast<std::uintmax_t>(st.st_size) > max_size) return too_large(std::to_string(st.st_size));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    // A read interrupted by a signal is retried instead of being reported as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_with(errno, path, error);
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(n) > max_size) return too_large("over " + std::to_string(max_size));
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> read_source_text(const fs::path& path, std::string& error) {
  auto bytes = read_regular_file(path, error);
  if (!bytes) return std::nullopt;
  // Text that is pure ASCII skips UTF-8 processing, and text with no CR is returned without a
  // second copy.
  if (!is_ascii(*bytes)) *bytes = text::drop_invalid_utf8(*bytes);
  if (bytes->find('\r') == std::string::npos) return bytes;
  return normalize_line_ends(*bytes);
}

std::optional<std::string> read_source_text_strict(const fs::path& path, std::string& error) {
  auto bytes = read_regular_file(path, error);
  if (!bytes) return std::nullopt;
  if (!is_ascii(*bytes)) {
    // The position in the message is the byte offset of the first ill-formed sequence's start
    // byte, as in "byte 0xff in position 3". A sequence cut short by the end of the file is
    // reported at its start byte.
    for (std::size_t i = 0; i < bytes->size();) {
      const char* reason = "";
      const std::size_t n = utf8_sequence(*bytes, i, reason);
      if (n == 0) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>((*bytes)[i]));
        error = std::string("'utf-8' codec can't decode byte ") + hex + " in position " + std::to_string(i) +
                ": " + reason;
        return std::nullopt;
      }
      i += n;
    }
  }
  if (bytes->find('\r') == std::string::npos) return bytes;
  return normalize_line_ends(*bytes);
}

// stat follows links, and the value is converted as the walk converts it, so it compares directly
// with SourceFile::mtime.
std::optional<double> modification_time(const fs::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return to_epoch(st.st_mtim);
}

}  // namespace brivet
