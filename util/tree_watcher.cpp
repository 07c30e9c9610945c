#include "util/tree_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "util/log.h"

namespace brivet {
namespace {

constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// No events for children that are unlinked but still open; directories only.
constexpr std::uint32_t kRootMask = kEvents | IN_ONLYDIR | IN_EXCL_UNLINK;
// Below the root a symlink is never followed.
constexpr std::uint32_t kDirMask = kRootMask | IN_DONT_FOLLOW;

const log::Logger& logger() {
  static const log::Logger l("util.tree_watcher");
  return l;
}

std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir).append(1, '/').append(name);
  return out;
}

// "./docs/build/" -> "docs/build"
std::string normalize_relative(std::string path) {
  while (path.starts_with("./")) path.erase(0, 2);
  while (path.starts_with('/')) path.erase(0, 1);
  while (path.ends_with('/')) path.pop_back();
  return path;
}

// A directory that vanished or that nobody may read is simply not watched:
// the caller cannot index it either.
bool skippable(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES || error == EPERM || error == ELOOP;
}

// First error of a walk that left part of the tree unwatched.
struct WalkError {
  int error = 0;
  std::string path;
};

}  // namespace

struct TreeWatcher::State {
  std::string root;  // absolute
  std::unordered_set<std::string> excluded_names;
  std::unordered_set<std::string> excluded_paths;
  int fd = -1;
  int root_wd = -1;
  std::unordered_map<int, std::string> dirs;  // wd -> relative path ("" is the root)
  std::map<std::string, int> wds;             // relative path -> wd; ordered so a subtree is a range
  // Events were lost or a directory could not be watched: re-walk the tree
  // and report overflow until that succeeds.
  bool resync = false;
  std::string last_warning;
  std::vector<char> buffer = std::vector<char>(64 * 1024);
  mutable std::mutex mutex;

  std::string absolute(const std::string& rel) const { return rel.empty() ? root : root + "/" + rel; }

  bool excluded(const std::string& rel, std::string_view name) const {
    return excluded_names.count(std::string(name)) > 0 || excluded_paths.count(rel) > 0;
  }

  enum class Added { watched, skipped, failed };

  // Watches the directory `rel`. Skipped: gone, unreadable, or a bind-mount
  // loop; nothing below it is watched either.
  Added watch_one(const std::string& rel, WalkError& failure) {
    const std::string path = absolute(rel);
    const int wd = ::inotify_add_watch(fd, path.c_str(), rel.empty() ? kRootMask : kDirMask);
    if (wd < 0) {
      const int error = errno;
      if (!rel.empty() && skippable(error)) return Added::skipped;
      if (failure.error == 0) failure = {error, rel};
      return Added::failed;
    }
    auto known = dirs.find(wd);
    if (known != dirs.end() && known->second != rel) {
      const std::string& old = known->second;
      // Same directory already watched at an ancestor path: a loop.
      if (old.empty() || rel.starts_with(old + "/")) return Added::skipped;
      auto entry = wds.find(old);
      if (entry != wds.end() && entry->second == wd) wds.erase(entry);
    }
    dirs[wd] = rel;
    wds[rel] = wd;
    if (rel.empty()) root_wd = wd;
    return Added::watched;
  }

  // Watches `top` and every directory below it. The watch is added before
  // the directory is listed, so a subdirectory created meanwhile is either
  // listed or announced by an event. With `stop_on_failure` unset the walk
  // goes on below a directory it failed to watch (e.g. at the watch limit),
  // keeping the watches that already exist there.
  WalkError add_tree(const std::string& top, bool stop_on_failure) {
    WalkError failure;
    std::set<std::pair<dev_t, ino_t>> unwatched;  // a loop through them must end
    std::vector<std::string> pending{top};
    while (!pending.empty()) {
      const std::string rel = std::move(pending.back());
      pending.pop_back();
      const Added added = watch_one(rel, failure);
      if (added == Added::skipped) continue;
      if (added == Added::failed && stop_on_failure) return failure;
      const int dir_fd =
          ::open(absolute(rel).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (rel.empty() ? 0 : O_NOFOLLOW));
      if (dir_fd < 0) continue;
      struct stat dir_stat {};
      if (added == Added::failed &&
          (::fstat(dir_fd, &dir_stat) != 0 || !unwatched.emplace(dir_stat.st_dev, dir_stat.st_ino).second)) {
        ::close(dir_fd);
        continue;
      }
      DIR* dir = ::fdopendir(dir_fd);
      if (!dir) {
        ::close(dir_fd);
        continue;
      }
      while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat st {};
          is_dir = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (!is_dir) continue;
        std::string child = join(rel, name);
        if (!excluded(child, name)) pending.push_back(std::move(child));
      }
      ::closedir(dir);
    }
    return failure;
  }

  // A walk during take_changes: failures leave the tree partly unwatched.
  void add_tree_or_resync(const std::string& rel) {
    const WalkError failure = add_tree(rel, false);
    if (failure.error != 0) note_failure(failure);
  }

  // Warns once per kind of failure until a full walk succeeds again.
  void note_failure(const WalkError& failure) {
    resync = true;
    std::string message =
        failure.error == ENOSPC
            ? "inotify watch limit reached under " + root + " (" + std::to_string(dirs.size()) +
                  " directories watched); changes are found by rescanning until fs.inotify.max_user_watches "
                  "is raised"
            : "cannot watch " + absolute(failure.path) + ": " + std::strerror(failure.error);
    const std::string kind = failure.error == ENOSPC ? "limit" : message;
    if (kind == last_warning) return;
    logger().warning(message);
    last_warning = kind;
  }

  void forget(int wd) {
    auto it = dirs.find(wd);
    if (it == dirs.end()) return;
    auto entry = wds.find(it->second);
    if (entry != wds.end() && entry->second == wd) wds.erase(entry);
    dirs.erase(it);
    if (wd == root_wd) {
      root_wd = -1;
      resync = true;
    }
  }

  void drop_subtree(const std::string& rel) {
    const std::string prefix = rel + "/";
    // Children sort between "rel/" and "rel0" ('0' follows '/').
    for (auto it = wds.lower_bound(rel), last = wds.lower_bound(rel + "0"); it != last;) {
      if (it->first != rel && !it->first.starts_with(prefix)) {
        ++it;
        continue;
      }
      ::inotify_rm_watch(fd, it->second);
      dirs.erase(it->second);
      it = wds.erase(it);
    }
  }

  // Watches the tree from scratch: directories created while events were
  // lost get watched, renamed ones get their current paths.
  void rebuild() {
    std::unordered_map<int, std::string> old;
    old.swap(dirs);
    wds.clear();
    root_wd = -1;
    resync = false;
    const WalkError failure = add_tree("", false);
    for (const auto& [wd, rel] : old) {
      if (!dirs.count(wd)) ::inotify_rm_watch(fd, wd);
    }
    if (failure.error != 0) {
      note_failure(failure);
    } else {
      last_warning.clear();
    }
  }

  void handle(const inotify_event& event, std::set<std::string>& paths) {
    if (event.mask & (IN_Q_OVERFLOW | IN_UNMOUNT)) {
      resync = true;
      return;
    }
    if (event.mask & IN_IGNORED) {
      forget(event.wd);
      return;
    }
    auto it = dirs.find(event.wd);
    if (it == dirs.end()) return;  // a watch already dropped
    if (event.len == 0 || event.name[0] == '\0') {
      // Events about a watched directory itself come from its parent too;
      // only the root has no parent watch.
      if (event.wd == root_wd && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF))) resync = true;
      return;
    }
    const std::string_view name = event.name;
    const std::string rel = join(it->second, name);
    const bool is_dir = (event.mask & IN_ISDIR) != 0;
    if (is_dir && excluded(rel, name)) return;
    paths.insert(rel);
    if (!is_dir) return;
    if (event.mask & (IN_DELETE | IN_MOVED_FROM)) drop_subtree(rel);
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
      add_tree_or_resync(rel);
    } else if ((event.mask & IN_ATTRIB) && !wds.count(rel)) {
      add_tree_or_resync(rel);  // e.g. a directory that just became readable
    }
  }
};

TreeWatcher::TreeWatcher(std::filesystem::path root, std::vector<std::string> excluded_dirs,
                         std::vector<std::string> excluded_paths)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(root, ec);
  s.root = (ec ? root : absolute).lexically_normal().string();
  while (s.root.size() > 1 && s.root.ends_with('/')) s.root.pop_back();
  s.excluded_names.insert(excluded_dirs.begin(), excluded_dirs.end());
  for (auto& path : excluded_paths) s.excluded_paths.insert(normalize_relative(std::move(path)));

  s.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s.fd < 0) {
    const int error = errno;
    if (error == EMFILE) {
      throw TreeWatcherError("cannot watch " + s.root +
                             ": too many inotify instances (raise fs.inotify.max_user_instances)");
    }
    if (error == ENOSYS) throw TreeWatcherError("cannot watch " + s.root + ": inotify is not available");
    throw TreeWatcherError("cannot watch " + s.root + ": inotify: " + std::strerror(error));
  }

  const WalkError failure = s.add_tree("", true);
  if (failure.error == 0) return;
  const std::size_t watched = s.dirs.size();
  ::close(s.fd);
  s.fd = -1;
  if (failure.error == ENOSPC) {
    throw TreeWatcherError("cannot watch " + s.root + ": inotify watch limit reached after " +
                           std::to_string(watched) +
                           " directories; raise fs.inotify.max_user_watches (sysctl) or exclude directories");
  }
  throw TreeWatcherError("cannot watch " + s.absolute(failure.path) + ": " + std::strerror(failure.error));
}

TreeWatcher::~TreeWatcher() {
  if (state_ && state_->fd >= 0) ::close(state_->fd);
}

TreeWatcher::Changes TreeWatcher::take_changes() {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  std::set<std::string> paths;
  for (;;) {
    const ssize_t n = ::read(s.fd, s.buffer.data(), s.buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) s.resync = true;
      break;
    }
    if (n == 0) break;
    for (ssize_t offset = 0; offset < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(s.buffer.data() + offset);
      s.handle(*event, paths);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  Changes changes;
  if (s.resync) {
    changes.overflow = true;
    s.rebuild();
  }
  changes.paths.assign(paths.begin(), paths.end());
  return changes;
}

std::size_t TreeWatcher::watch_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->dirs.size();
}

}  // namespace brivet
