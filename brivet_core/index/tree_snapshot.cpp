/*
 * Maintains a sorted map of the regular files under a root, each with its size and nanosecond
 * modification time, keyed by strings built so that std::map order equals walk order. walk and
 * rewalk fill the map from root_ through the recursive walk_directory. update re-reads single
 * paths: it pulls out the old subtree or file entry with extract_prefix, walks or stats the path
 * again, and hands the old and new slices to compare. bounds_ is rebuilt from root_ before each
 * full walk, and stat_file consults it for entries that may be links.
 */
#include "brivet_core/index/tree_snapshot.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "util/text.h"

namespace brivet {
namespace fs = std::filesystem;
namespace {

// Walk-order keys: a directory component sorts after every file of its
// parent, components compare by name, and '\0' ends a component so that a
// name sorts before its own extensions ("a" before "a-b").
constexpr char kFileMark = '\0';
constexpr char kDirMark = '\1';

// Example: dir_key("", "src") gives '\1' "src" '\0'. The closing '\0' keeps one directory's key
// from being a prefix of a sibling's, so extract_prefix on "a" does not take "a-b".
std::string dir_key(std::string prefix, const std::string& name) {
  prefix += kDirMark;
  prefix += name;
  prefix += '\0';
  return prefix;
}

// A file right under "src" gets '\1' "src" '\0' '\0' "x.h". The '\0' before the name puts every
// file of a directory ahead of its subdirectories, whose keys continue with '\1'.
std::string file_key(std::string prefix, const std::string& name) {
  prefix += kFileMark;
  prefix += name;
  return prefix;
}

// The non-empty components of a "/"-separated path.
std::vector<std::string> split_path(const std::string& relative) {
  std::vector<std::string> parts;
  for (const std::string_view part : text::split(relative, '/')) {
    if (!part.empty()) parts.emplace_back(part);
  }
  return parts;
}

// Example: 2 s and 5 ns give 2000000005.
std::int64_t to_ns(const struct timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

bool TreeSnapshot::stat_file(const fs::path& path, bool maybe_link, struct stat& st) const {
  // stat follows links, so a link counts only when its target is a regular file.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;  // links to directories, broken links
  // Entries that may be links must also be admitted by bounds_; entries already known to be
  // regular files skip that check.
  return !maybe_link || bounds_.admits(path);
}

TreeSnapshot::TreeSnapshot(fs::path root, std::vector<std::string> excluded_dirs,
                           std::vector<std::string> excluded_paths)
    : root_(std::move(root)),
      bounds_(root_),
      excluded_dirs_(std::move(excluded_dirs)),
      excluded_paths_(std::move(excluded_paths)) {}

// Checks each component against excluded_dirs_ by name, and each leading path against
// excluded_paths_. For example, with excluded_paths {"docs/gen"}, "docs/gen/x.md" matches at the
// prefix "docs/gen".
bool TreeSnapshot::is_excluded(const std::string& relative) const {
  const auto parts = split_path(relative);
  std::string prefix;
  for (const auto& part : parts) {
    if (std::find(excluded_dirs_.begin(), excluded_dirs_.end(), part) != excluded_dirs_.end()) return true;
    prefix = prefix.empty() ? part : prefix + "/" + part;
    if (std::find(excluded_paths_.begin(), excluded_paths_.end(), prefix) != excluded_paths_.end()) return true;
  }
  return false;
}

void TreeSnapshot::walk() {
  entries_.clear();
  // bounds_ is rebuilt from root_ before walking, so stat_file checks links against the root as it
  // is now.
  bounds_ = ProjectBounds(root_);
  walk_directory("", "");
}

void TreeSnapshot::walk_directory(const std::string& relative_dir, std::string key_prefix) {
  const fs::path dir = relative_dir.empty() ? root_ : root_ / relative_dir;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;  // unreadable directories are passed over
  // Names are gathered and the handle closed before recursing, so only one directory handle is
  // open at a time however deep the tree. readdir order does not matter, since the map key orders
  // the entries.
  std::vector<std::pair<std::string, unsigned char>> names;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name, e->d_type);
  }
  ::closedir(d);

  for (const auto& [name, type] : names) {
    const std::string relative = relative_dir.empty() ? name : relative_dir + "/" + name;
    const fs::path path = dir / name;
    bool is_dir = type == DT_DIR;
    // When the file system does not report the type, lstat decides. lstat does not follow links,
    // so a link to a directory is never walked into and is treated below as a possible file.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      // A directory is skipped when its name is in excluded_dirs_ or its relative path is in
      // excluded_paths_; nothing below it gets an entry.
      const bool excluded =
          std::find(excluded_dirs_.begin(), excluded_dirs_.end(), name) != excluded_dirs_.end() ||
          std::find(excluded_paths_.begin(), excluded_paths_.end(), relative) != excluded_paths_.end();
      if (!excluded) walk_directory(relative, dir_key(key_prefix, name));
      continue;
    }
    // Links and unknown types go on to stat_file, which keeps them only when they resolve to a
    // regular file.
    if (type != DT_REG && type != DT_LNK && type != DT_UNKNOWN) continue;  // devices, pipes, sockets
    if (!excluded_paths_.empty() &&
        std::find(excluded_paths_.begin(), excluded_paths_.end(), relative) != excluded_paths_.end()) {
      continue;
    }
    struct stat st {};
    // maybe_link is set for links and unknown types, which then get the bounds_ check.
    if (!stat_file(path, type != DT_REG, st)) continue;
    entries_[file_key(key_prefix, name)] =
        TreeEntry{relative, name, static_cast<std::uintmax_t>(st.st_size), to_ns(st.st_mtim)};
  }
}

std::map<std::string, TreeEntry> TreeSnapshot::extract_prefix(const std::string& prefix) {
  std::map<std::string, TreeEntry> out;
  // Keys with the prefix are contiguous in the map and start at lower_bound.
  auto it = entries_.lower_bound(prefix);
  while (it != entries_.end() && it->first.compare(0, prefix.size(), prefix) == 0) {
    // The successor is taken before extract, which invalidates it; extract moves the node without
    // copying the entry.
    auto next = std::next(it);
    out.insert(entries_.extract(it));
    it = next;
  }
  return out;
}

// Walks both sorted maps in step, as a merge.
SnapshotChange TreeSnapshot::compare(const std::map<std::string, TreeEntry>& before,
                                     const std::map<std::string, TreeEntry>& after) {
  SnapshotChange change;
  auto a = before.begin(), b = after.begin();
  while (a != before.end() || b != after.end()) {
    // A key only in after is an addition. The loop stops here, so changed_files then holds only
    // the modified files met before this key; the same holds for a removal below.
    if (a == before.end() || (b != after.end() && b->first < a->first)) {
      change.changed = change.layout_changed = true;  // added
      return change;
    }
    if (b == after.end() || a->first < b->first) {
      change.changed = change.layout_changed = true;  // removed
      return change;
    }
    // The same key with a different size or time counts as a modification. A relative path without
    // '/' is a file directly under the root.
    if (!(a->second == b->second)) {
      change.changed = true;
      change.changed_files.push_back(a->second.relative);
      if (a->second.relative.find('/') == std::string::npos) change.changed_root_files.push_back(a->second.filename);
    }
    ++a;
    ++b;
  }
  return change;
}

SnapshotChange TreeSnapshot::rewalk() {
  std::map<std::string, TreeEntry> before;
  // swap leaves entries_ empty for walk_directory and keeps the old entries for compare.
  before.swap(entries_);
  bounds_ = ProjectBounds(root_);
  walk_directory("", "");
  return compare(before, entries_);
}

SnapshotChange TreeSnapshot::update(const std::vector<std::string>& relative_paths) {
  SnapshotChange change;
  for (const std::string& relative : relative_paths) {
    const auto parts = split_path(relative);
    // An empty or all-slash path names the root, which is walked again whole and its change merged
    // in.
    if (parts.empty()) {  // the root itself
      change |= rewalk();
      continue;
    }
    // Paths inside an excluded directory, or matching an excluded path, are ignored, as the walk
    // never takes them.
    if (is_excluded(relative)) continue;
    std::string parent_key, normal;
    // The keys are built as walk_directory builds them: parent_key from every component but the
    // last, and normal as the path rejoined without empty components; e.g. "a//b/c" gives normal
    // "a/b/c".
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent_key = dir_key(parent_key, parts[i]);
    for (const auto& p : parts) normal = normal.empty() ? p : normal + "/" + p;
    const std::string& name = parts.back();
    const std::string as_file = file_key(parent_key, name);
    const std::string as_dir = dir_key(parent_key, name);

    // Whatever stood at the path before, as a file or as a directory.
    std::map<std::string, TreeEntry> before = extract_prefix(as_dir);
    // Both forms are taken out, so a path that turned from a file into a directory or back leaves
    // no stale entry.
    if (auto node = entries_.extract(as_file)) before.insert(std::move(node));

    const fs::path path = root_ / normal;
    struct stat st {};
    // lstat keeps a link to a directory from being walked. A path that is gone adds nothing, which
    // compare then reports as a removal.
    const bool found = ::lstat(path.c_str(), &st) == 0;
    if (found && S_ISDIR(st.st_mode)) {
      walk_directory(normal, as_dir);
    } else if (found && stat_file(path, S_ISLNK(st.st_mode), st)) {
      entries_[as_file] = TreeEntry{normal, name, static_cast<std::uintmax_t>(st.st_size), to_ns(st.st_mtim)};
    }
    // after copies the new subtree and file entry, leaving entries_ in place.
    std::map<std::string, TreeEntry> after;
    for (auto it = entries_.lower_bound(as_dir); it != entries_.end() && it->first.compare(0, as_dir.size(), as_dir) == 0;
         ++it) {
      after.insert(*it);
    }
    if (auto it = entries_.find(as_file); it != entries_.end()) after.insert(*it);
    // Results for all paths are merged: flags are or-ed and file lists appended, so a file named
    // twice may be listed twice.
    change |= compare(before, after);
  }
  return change;
}

const TreeEntry* TreeSnapshot::find(const std::string& relative) const {
  // Rebuilds the file key the same way update does. A path naming a directory finds nothing, since
  // only files have entries.
  const auto parts = split_path(relative);
  if (parts.empty()) return nullptr;
  std::string key;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) key = dir_key(key, parts[i]);
  const auto it = entries_.find(file_key(key, parts.back()));
  // The pointer refers into entries_ and lasts until walk, rewalk or update removes that entry.
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<const TreeEntry*> TreeSnapshot::entries() const {
  std::vector<const TreeEntry*> out;
  out.reserve(entries_.size());
  // Map order is walk order: at each level files come before subdirectories, and names are in byte
  // order.
  for (const auto& [key, entry] : entries_) out.push_back(&entry);
  return out;
}

}  // namespace brivet
