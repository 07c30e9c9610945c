// Keeps one project's multi-language index current at little cost. The
// scan result of every file is kept between builds, keyed by scanner, path,
// size and modification time (in memory, and beside the index file in
// "brivet/scan_cache.json" so that a new process starts warm); a build
// rescans only what changed, drops what disappeared, and when nothing changed
// rewrites nothing. Once watching, a refresh asks an inotify watcher what
// changed instead of walking the tree, and walks it again only when the
// watcher lost events. One refresher per project root, shared process-wide;
// refreshes of the same project run one at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "brivet_core/tree_snapshot.h"
#include "util/json_io.h"

namespace brivet {

class CodebaseIndexer;
class TreeWatcher;

// Paths relative to the project root that hold the system's own files (the
// data directory with the index, and the self-description). They are never
// indexed: the index would otherwise describe itself and change with every
// build.
const std::vector<std::string>& own_data_paths();

class IndexRefresher {
 public:
  explicit IndexRefresher(std::filesystem::path root);
  ~IndexRefresher();

  struct Outcome {
    std::shared_ptr<const Json> document;  // the index document now current
    bool rebuilt = false;                  // the index file was written by this refresh
    std::size_t files_scanned = 0;         // files read and scanned (not taken from earlier scans)
  };

  // Runs the multi-language build for `indexer` (whose root is this
  // refresher's): sets its `index_data` when `fill_indexer` is true, saves
  // the index and runs the post-build steps when the document changed. The
  // fallbacks to the Python-only build are taken here too.
  Outcome refresh(CodebaseIndexer& indexer, bool force_rebuild, bool fill_indexer = true);

  // From now on refreshes learn what changed from an inotify watcher. When
  // the watcher cannot start, a warning says so and refreshes keep walking.
  void watch();
  bool watching() const;

  // The refresher of a project root (made on first use).
  static std::shared_ptr<IndexRefresher> for_root(const std::filesystem::path& root);

  // Leaves the scan results and the watcher alone but forgets the document,
  // so that the next refresh assembles and writes it again.
  void invalidate_document();

 private:
  struct CachedScan {
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t scanned_ns = 0;           // when it was scanned (wall clock)
    std::shared_ptr<const Json> record;    // null when the scanner gave no result
  };

  // Brings the snapshot up to date: the first time (and when the watcher
  // lost events) by a walk, else from the watcher or by walking again.
  SnapshotChange update_snapshot();
  // Seeds the scan results and the document from the files of an earlier process.
  void load_disk_state(const std::filesystem::path& index_file);
  void save_disk_state(const std::filesystem::path& index_file, const Json& timestamp) const;
  void note_racy_entries();
  bool index_file_unchanged(const std::filesystem::path& index_file) const;
  Outcome fall_back(CodebaseIndexer& indexer, bool force_rebuild);

  std::filesystem::path root_;
  mutable std::mutex mutex_;
  TreeSnapshot snapshot_;
  bool walked_ = false;
  std::unique_ptr<TreeWatcher> watcher_;
  bool watch_requested_ = false;

  std::unordered_map<std::string, CachedScan> cache_;  // "language\npath" -> scan
  std::vector<std::string> racy_keys_;                  // scans to repeat at the next refresh
  std::vector<std::string> document_keys_;              // cache keys of the document's file records, in order
  std::shared_ptr<const Json> document_;
  Json profile_;                                        // last detected "project_profile" block
  std::uintmax_t index_size_ = 0;                       // the index file as last written or read
  std::int64_t index_mtime_ns_ = -1;
};

}  // namespace brivet
