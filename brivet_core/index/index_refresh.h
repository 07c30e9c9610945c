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

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "brivet_core/index/built_index.h"
#include "brivet_core/index/tree_snapshot.h"
#include "util/json_io.h"

namespace brivet {

class CodebaseIndexer;
class TreeWatcher;
namespace scanners {
class BaseScanner;
}  // namespace scanners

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
    // The index now current; null when it is being written in the background
    // and after a fallback.
    std::shared_ptr<const BuiltIndex> index;
    bool rebuilt = false;           // the index changed (and was or is being written)
    std::size_t files_scanned = 0;  // files read and scanned (not taken from earlier scans)
    // The index's file records, in order (empty after a fallback).
    FileRecords records;
    // After a fallback to the Python-only build: its document.
    std::shared_ptr<const Json> document;
    // Wall-clock seconds spent finding and scanning files (walk or watcher,
    // detection, survey, scanners), and in the whole refresh.
    double scan_seconds = 0;
    double total_seconds = 0;
  };

  // Runs the multi-language build for `indexer` (whose root is this
  // refresher's): sets its `built_index` (unless writing in the background),
  // and its `index_data` (the whole document) when `fill_indexer` is true; saves
  // the index and runs the post-build steps when the document changed. The
  // fallbacks to the Python-only build are taken here too. With
  // `write_in_background` the refresh returns the file records at once and a
  // background thread assembles and writes the document and runs the
  // post-build steps; a later write replaces one not yet started.
  Outcome refresh(CodebaseIndexer& indexer, bool force_rebuild, bool fill_indexer = true,
                  bool write_in_background = false);

  // Returns once no background write is pending or running.
  void wait_for_writes();
  // True while a background write is pending or running.
  bool writes_in_flight();

  // From now on refreshes learn what changed from an inotify watcher. When
  // the watcher cannot start, a warning says so and refreshes keep walking.
  void watch();
  bool watching() const;

  // What the refreshes of this process left, for status reports. Times are
  // seconds since the epoch (0: never).
  struct Status {
    bool watching = false;
    std::size_t refreshes = 0;
    double last_refresh_at = 0, last_refresh_seconds = 0;
    double last_change_at = 0, last_change_seconds = 0;  // the last refresh that changed the index
    std::size_t last_change_files_scanned = 0;
  };
  Status status() const;
  // The index's file records as last refreshed (empty after a Python-only fallback).
  FileRecords records() const;
  // The same when the index file does not hold them (its last write failed
  // or is still to come); empty when it does.
  FileRecords records_not_on_disk() const;

  // The refresher of a project root (made on first use).
  static std::shared_ptr<IndexRefresher> for_root(const std::filesystem::path& root);
  // The refresher of a project root when this process has made one, else null.
  static std::shared_ptr<IndexRefresher> existing(const std::filesystem::path& root);
  // Waits for the background writes of every project's refresher.
  static void wait_for_all_writes();

 private:
  struct CachedScan {
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t scanned_ns = 0;           // when it was scanned or its content last confirmed (wall clock)
    std::shared_ptr<const FileRecord> record;  // null when the scanner gave no result
    // Hash of the bytes read just before a rescan (0: none yet): a file
    // modified too recently to trust its stamps is rescanned once, then only
    // its content hash is checked until its stamps can be trusted.
    std::uint64_t content_hash = 0;
  };

  Outcome run_refresh(CodebaseIndexer& indexer, bool force_rebuild, bool fill_indexer, bool write_in_background,
                      std::chrono::steady_clock::time_point start);

  // Brings the snapshot up to date: the first time (and when the watcher
  // lost events) by a walk, else from the watcher or by walking again.
  SnapshotChange update_snapshot();
  // Seeds the scan results and the document from the files of an earlier process.
  void load_disk_state(const std::filesystem::path& index_file);
  // One scan's stamps, for the file beside the index.
  struct StampRow {
    std::string key;
    std::uintmax_t size;
    std::int64_t mtime_ns;
    std::int64_t scanned_ns;
    long long position;  // of its record in "files", -1 for none
  };
  struct WriteJob {
    FileRecords records;
    Json profile;
    std::filesystem::path index_file;
    std::vector<StampRow> stamps;
  };
  // Indexes these records (timestamped now), writes the index and runs the
  // post-build steps through `indexer` (whose built_index it sets).
  std::shared_ptr<const BuiltIndex> write_document(CodebaseIndexer& indexer, FileRecords records,
                                                   const Json& profile, const std::vector<StampRow>& stamps) const;
  static std::string built_message(const BuiltIndex& index);
  std::vector<StampRow> stamp_rows() const;
  void save_disk_state(const std::filesystem::path& index_file, const std::vector<StampRow>& stamps,
                       const Json& timestamp) const;
  void schedule_write(const std::filesystem::path& index_file);
  void write_loop();
  static bool is_racy(const CachedScan& scan);
  void note_racy_entries();
  // Checks the racy entries that have a content hash against the files as
  // they are now; an entry whose file still has that content counts as
  // scanned now (and leaves the racy list once its stamps can be trusted).
  // True when every racy entry was confirmed so.
  bool confirm_racy_by_hash();
  // Rescans only the given files (and the racy ones) with the scanners of
  // the last full pass. False, changing nothing, when a full pass is needed.
  bool rescan_changed_files(const std::vector<std::string>& changed_files, bool& content_changed,
                            std::size_t& files_scanned);
  // Keeps the index when `unchanged` and intact, else writes it (now or in the background).
  Outcome conclude(CodebaseIndexer& indexer, bool unchanged, bool index_intact, bool fill_indexer,
                   bool write_in_background, std::size_t files_scanned, double scan_seconds);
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
  bool have_state_ = false;                             // records_ describe the project as last built
  std::vector<std::string> document_keys_;              // cache keys of records_, in order
  FileRecords records_;                                 // file records of the last build, in order
  std::unordered_map<std::string, std::size_t> position_of_;  // cache key -> index in records_
  std::unordered_map<std::string, std::vector<std::string>> keys_by_path_;  // path -> cache keys
  std::set<std::string> surveyed_;                      // extensions of the last survey
  std::vector<std::unique_ptr<scanners::BaseScanner>> scanners_;  // of the last full pass
  Json built_profile_;                                  // "project_profile" of the last build
  std::shared_ptr<const BuiltIndex> built_;             // the index last written
  Json profile_;                                        // last detected "project_profile" block
  Status status_;                                       // refresh history
  std::uintmax_t index_size_ = 0;                       // the index file as last written or read
  std::int64_t index_mtime_ns_ = -1;

  // The background writer, guarded by write_mutex_ (which may be taken while
  // mutex_ is held, never the other way round).
  std::mutex write_mutex_;
  std::condition_variable write_cv_;
  std::unique_ptr<WriteJob> pending_;
  bool writing_ = false;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace brivet
