// The files under a project root as the multi-language build sees them:
// every regular file (or link to one inside the root) outside the excluded
// directories, in walk order (each directory's entries by name, its files
// before its subdirectories), with size and modification time. A snapshot
// is taken by one walk and can then be brought up to date path by path,
// which is what a file watcher reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "brivet_core/index/source_files.h"

struct stat;

namespace brivet {

struct TreeEntry {
  std::string relative;  // "/"-separated, relative to the root
  std::string filename;  // last component
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;  // modification time, nanoseconds since the epoch

  bool operator==(const TreeEntry&) const = default;
};

// What an update or a new walk changed.
struct SnapshotChange {
  bool changed = false;                        // an entry was added, removed or changed
  bool layout_changed = false;                 // an entry was added or removed
  std::vector<std::string> changed_root_files;  // names of files at the root whose size or time changed
  std::vector<std::string> changed_files;       // relative paths of files whose size or time changed

  SnapshotChange& operator|=(const SnapshotChange& other) {
    changed = changed || other.changed;
    layout_changed = layout_changed || other.layout_changed;
    changed_root_files.insert(changed_root_files.end(), other.changed_root_files.begin(),
                              other.changed_root_files.end());
    changed_files.insert(changed_files.end(), other.changed_files.begin(), other.changed_files.end());
    return *this;
  }
};

class TreeSnapshot {
 public:
  // Directory names never walked into, and "/"-separated paths relative to
  // the root left out (such as the system's own data directory and files).
  TreeSnapshot(std::filesystem::path root, std::vector<std::string> excluded_dirs,
               std::vector<std::string> excluded_paths = {});

  // Forgets everything and walks the whole tree.
  void walk();

  // Walks the whole tree again and says how it differs from before.
  SnapshotChange rewalk();

  // Re-reads each given relative path: a file is added, updated or removed;
  // a directory is walked again as a whole; a path that is gone takes
  // everything below it along.
  SnapshotChange update(const std::vector<std::string>& relative_paths);

  // The entry of a file, or null.
  const TreeEntry* find(const std::string& relative) const;

  // Entries in walk order.
  std::vector<const TreeEntry*> entries() const;
  std::size_t size() const { return entries_.size(); }
  const std::filesystem::path& root() const { return root_; }

  // True when a directory component of `relative` (or the path itself) is
  // excluded from the walk.
  bool is_excluded(const std::string& relative) const;

  bool operator==(const TreeSnapshot& other) const { return entries_ == other.entries_; }

 private:
  void walk_directory(const std::string& relative_dir, std::string key_prefix);
  // Stats a file the snapshot takes: a regular file, and when it may be a
  // link (`maybe_link`), one whose real location is inside the root.
  bool stat_file(const std::filesystem::path& path, bool maybe_link, struct stat& st) const;
  // Moves out every entry whose key starts with `prefix`.
  std::map<std::string, TreeEntry> extract_prefix(const std::string& prefix);
  static SnapshotChange compare(const std::map<std::string, TreeEntry>& before,
                                const std::map<std::string, TreeEntry>& after);

  std::filesystem::path root_;
  ProjectBounds bounds_;  // resolved again at every walk
  std::vector<std::string> excluded_dirs_;
  std::vector<std::string> excluded_paths_;
  std::map<std::string, TreeEntry> entries_;  // keyed so that map order is walk order
};

}  // namespace brivet
