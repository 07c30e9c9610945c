// Watches a project tree with inotify so that re-indexing can look only at the
// paths that changed instead of walking and stat-ing the whole tree.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace brivet {

class TreeWatcherError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Watches `root` and every directory below it. Directories are not followed
// through symlinks. Safe to share between threads.
class TreeWatcher {
 public:
  struct Changes {
    // Events were lost or part of the tree could not be watched: the caller
    // must rescan everything. Stays set on every call while the watcher
    // cannot cover the whole tree.
    bool overflow = false;
    // "/"-separated paths relative to the root, deduplicated, sorted. A
    // directory that was created or moved in is reported itself; what was
    // already inside it is for the caller to walk.
    std::vector<std::string> paths;
  };

  // Skips directories whose name equals one of `excluded_dirs` and the
  // relative directory paths in `excluded_paths` (e.g. "brivet"); nothing
  // inside them is watched or reported. Throws TreeWatcherError when inotify
  // is unavailable, the root cannot be watched or the watch limit is reached.
  TreeWatcher(std::filesystem::path root, std::vector<std::string> excluded_dirs,
              std::vector<std::string> excluded_paths = {});
  ~TreeWatcher();
  TreeWatcher(const TreeWatcher&) = delete;
  TreeWatcher& operator=(const TreeWatcher&) = delete;

  // Reads every pending event without blocking and returns the paths touched
  // since the previous call. Writes that completed before the call are
  // included.
  Changes take_changes();

  // Number of directories currently watched.
  std::size_t watch_count() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace brivet
