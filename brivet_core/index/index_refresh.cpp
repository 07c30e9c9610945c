/*
 * Keeps one IndexRefresher per project root and brings its multi-language index up to date on each
 * refresh, reusing earlier scans where it can. A refresh first updates the file-tree snapshot,
 * from a file watcher or a fresh walk. It then either keeps the index, rescans just the changed
 * files, or runs every scanner while reusing cached scans whose size and mtime still match. It
 * finishes by keeping the written index, writing it at once, or handing it to a background writer
 * thread. Per-file stamps are saved to scan_cache.json beside the index so a new process can
 * resume. mutex_ guards the refresh state and write_mutex_ guards the write queue.
 */
#include "brivet_core/index/index_refresh.h"

#include <sys/stat.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <typeinfo>
#include <utility>

#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/index/index_document_io.h"
#include "brivet_core/index/project_detector.h"
#include "brivet_core/index/records_snapshot.h"
#include "brivet_core/index/scanners/base_scanner.h"
#include "brivet_core/index/source_files.h"
#include "brivet_core/index/scanners/ctags_scanner.h"
#include "brivet_core/index/scanners/generic_scanner.h"
#include "brivet_core/index/scanners/scan_record.h"
#include <fmt/core.h>

#include "util/atomic_file.h"
#include "util/log.h"
#include "util/parallel.h"
#include "util/text.h"
#include "util/time_format.h"
#include "util/tree_watcher.h"

namespace brivet {
namespace fs = std::filesystem;
namespace {

// Created on first use.
const log::Logger& logger() {
  static const log::Logger l("brivet_core.indexer");
  return l;
}

// Stored in scan_cache.json; load_disk_state ignores a cache with any other version.
constexpr int kDiskStateVersion = 1;
// A file modified this close to its scan may have changed again within the
// same modification-time tick; it is scanned again at the next refresh.
constexpr std::int64_t kRacyWindowNs = 1000000000;

// Wall-clock time, so it can be compared with file modification times from stat.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Returns false when stat fails and then leaves size and mtime_ns as they were. For example,
// tv_sec 2 and tv_nsec 5 give 2000000005 ns.
bool file_stamp(const fs::path& path, std::uintmax_t& size, std::int64_t& mtime_ns) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  size = static_cast<std::uintmax_t>(st.st_size);
  mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

// Follows the set's sorted order: {"c","h"} gives "['c', 'h']".
std::string quoted_list(const std::set<std::string>& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    out += "'" + item + "'";
    first = false;
  }
  return out + "]";
}

// Scan results are kept per scanner and file under "language\npath".
std::string scan_key(const std::string& language, const std::string& path) { return language + "\n" + path; }
// Splits at the first newline: "cpp\nsrc/a.h" gives "cpp" here and "src/a.h" from key_path.
std::string key_language(const std::string& key) { return key.substr(0, key.find('\n')); }
std::string key_path(const std::string& key) { return key.substr(key.find('\n') + 1); }

// The scan cache always sits in the same directory as the index file.
fs::path disk_state_file(const fs::path& index_file) { return index_file.parent_path() / "scan_cache.json"; }

// The binary snapshot of the index just written or read; a failure only
// costs the next process the slower read of the JSON document.
void save_records_snapshot(const fs::path& index_file, const BuiltIndex& index,
                           log::Level level = log::Level::warning) {
  // Failures are logged only; by default as a warning, and at debug level when called from
  // load_disk_state.
  try {
    write_records_snapshot(index_file, index);
  } catch (const std::exception& e) {
    logger().write(level, std::string("Could not save the index snapshot: ") + e.what());
  }
}

// Equal when both pointers are the same (including both null). Unequal when only one is null.
// Otherwise the records are compared by content.
bool same_record(const std::shared_ptr<const FileRecord>& a, const std::shared_ptr<const FileRecord>& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

// Outcome of scanning one file on a worker thread.
struct ScanOutcome {
  // Null when the scanner gave no result or threw.
  std::shared_ptr<const FileRecord> record;
  log::Level level = log::Level::debug;
  std::string message;  // empty when there is nothing to log
};

// A generic scanner's record of a file made from another generic scanner's
// record of it (a header is scanned under both cpp and c); null when the
// summary does not start as expected.
std::shared_ptr<const FileRecord> relabeled(const FileRecord& record, const scanners::GenericScanner& from,
                                            const scanners::GenericScanner& to) {
  // The rest of the summary and every other field are copied; only the language and the
  // scanner-specific summary head are swapped.
  const std::string old_head = from.summary_head(record.filename);
  if (record.summary.compare(0, old_head.size(), old_head) != 0) return nullptr;
  FileRecord out = record;
  out.language = to.language();
  out.summary = to.summary_head(record.filename) + record.summary.substr(old_head.size());
  return std::make_shared<const FileRecord>(std::move(out));
}

// Scans one file, turning an exception into a warning.
// FNV-1a over a file's bytes; 0 when it cannot be read (never a valid hash).
std::uint64_t content_hash_of(const fs::path& path) {
  // Reads at most kMaxScanFileSize bytes, the same limit the scanners use.
  std::string error;
  const std::optional<std::string> bytes = read_regular_file(path, error, scanners::kMaxScanFileSize);
  if (!bytes) return 0;
  std::uint64_t h = 1469598103934665603ULL;
  for (const unsigned char c : *bytes) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  // A real hash of 0 is stored as 1, so 0 can only mean "unknown"; confirm_racy_by_hash never
  // treats 0 as a match.
  return h == 0 ? 1 : h;
}

// A scanner that returns no result gives a null record and no message. An exception gives a null
// record and a warning.
ScanOutcome scan_one(scanners::BaseScanner& scanner, const fs::path& path) {
  ScanOutcome out;
  try {
    auto result = scanner.scan_file(path);
    if (result) {
      out.record = std::make_shared<const FileRecord>(std::move(*result));
      out.message = "Scanned: " + path.string();
    }
  } catch (const std::exception& e) {
    out.level = log::Level::warning;
    out.message = "Failed to scan " + path.string() + ": " + e.what();
  }
  return out;
}

// Guards refresher_registry; used by every registry access.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// Passed, with the default exclude patterns, to both the snapshot and the watcher, so both are
// built from the same inputs.
const std::vector<std::string>& own_data_paths() {
  static const std::vector<std::string> paths = {"brivet", "brivet_self_description.json"};
  return paths;
}

IndexRefresher::IndexRefresher(fs::path root)
    : root_(std::move(root)), snapshot_(root_, scanners::default_exclude_patterns(), own_data_paths()) {}

// Setting stopping_ under write_mutex_ wakes write_loop. write_loop still finishes a queued job
// before it returns, so the join waits for that write.
IndexRefresher::~IndexRefresher() {
  {
    std::lock_guard lock(write_mutex_);
    stopping_ = true;
    write_cv_.notify_all();
  }
  if (writer_.joinable()) writer_.join();
}

// Never destroyed: a refresher may still be writing while the process ends.
static std::map<std::string, std::shared_ptr<IndexRefresher>>& refresher_registry() {
  // Leaked on purpose so it outlives static destruction at exit.
  static auto& r = *new std::map<std::string, std::shared_ptr<IndexRefresher>>();
  return r;
}

// The shared pointers are copied under the lock and waited on after it is released, so other
// registry calls are not blocked while writes finish.
void IndexRefresher::wait_for_all_writes() {
  std::vector<std::shared_ptr<IndexRefresher>> all;
  {
    std::lock_guard lock(registry_mutex());
    for (const auto& [root, refresher] : refresher_registry()) all.push_back(refresher);
  }
  for (const auto& refresher : all) refresher->wait_for_writes();
}

// Never creates a refresher; returns null when none exists for this root.
std::shared_ptr<IndexRefresher> IndexRefresher::existing(const fs::path& root) {
  auto& registry = refresher_registry();
  std::lock_guard lock(registry_mutex());
  const auto it = registry.find(root.string());
  return it == registry.end() ? nullptr : it->second;
}

// Keyed by root.string(), so two spellings of the same directory get two refreshers.
std::shared_ptr<IndexRefresher> IndexRefresher::for_root(const fs::path& root) {
  auto& registry = refresher_registry();
  std::lock_guard lock(registry_mutex());
  auto& slot = registry[root.string()];
  if (!slot) slot = std::make_shared<IndexRefresher>(root);
  return slot;
}

// Only records the request; update_snapshot makes the watcher at the next refresh. Clearing
// walked_ forces that refresh to walk the tree.
void IndexRefresher::watch() {
  std::lock_guard lock(mutex_);
  if (watch_requested_) return;
  watch_requested_ = true;
  walked_ = false;  // changes since the last walk would be unknown to the new watcher
}

bool IndexRefresher::watching() const {
  std::lock_guard lock(mutex_);
  return watcher_ != nullptr;
}

// On the first call (or after watch()), the watcher is created before the walk, and everything is
// reported as changed. This sends run_refresh through project detection and a full scan.
SnapshotChange IndexRefresher::update_snapshot() {
  if (!walked_) {
    if (watch_requested_ && !watcher_) {
      try {
        watcher_ = std::make_unique<TreeWatcher>(root_, scanners::default_exclude_patterns(),
                                                 own_data_paths());
      } catch (const std::exception& e) {
        logger().warning("Could not watch " + root_.string() + " for changes (" + e.what() +
                         "); every refresh walks the project tree");
        // Not retried; from here on every refresh walks the tree, through the branch below.
        watch_requested_ = false;
      }
    }
    walked_ = true;
    SnapshotChange change = snapshot_.rewalk();
    change.changed = change.layout_changed = true;
    return change;
  }
  if (!watcher_) return snapshot_.rewalk();
  TreeWatcher::Changes changes = watcher_->take_changes();
  // Events were lost, so the whole tree is walked again. layout_changed makes project detection
  // run again.
  if (changes.overflow) {
    logger().warning("File watcher lost track of changes; walking the project tree");
    SnapshotChange change = snapshot_.rewalk();
    change.layout_changed = true;
    return change;
  }
  // A default SnapshotChange reports nothing changed.
  if (changes.paths.empty()) return {};
  return snapshot_.update(changes.paths);
}

// Racy when mtime lies within one second either side of the scan, limits excluded. For example,
// with scanned_ns at 10e9, an mtime of 9.5e9 is racy and 8.9e9 is not.
bool IndexRefresher::is_racy(const CachedScan& scan) {
  return scan.mtime_ns > scan.scanned_ns - kRacyWindowNs && scan.mtime_ns < scan.scanned_ns + kRacyWindowNs;
}

// Compares each racy file with its cached scan by size, mtime and content hash. It returns true
// only when every file matches.
bool IndexRefresher::confirm_racy_by_hash() {
  bool all_confirmed = true;
  std::vector<std::string> still_racy;
  for (const std::string& key : racy_keys_) {
    CachedScan& scan = cache_.at(key);
    const TreeEntry* entry = snapshot_.find(key_path(key));
    const std::int64_t checked_at = now_ns();
    const bool same = scan.content_hash != 0 && entry != nullptr && entry->size == scan.size &&
                      entry->mtime_ns == scan.mtime_ns && content_hash_of(root_ / entry->relative) == scan.content_hash;
    // A confirmed match moves the scan time forward, so the file stops being racy once a second
    // passes without modification.
    if (same) scan.scanned_ns = checked_at;
    all_confirmed = all_confirmed && same;
    // Mismatched files stay listed, so rescan_changed_files picks them up.
    if (!same || is_racy(scan)) still_racy.push_back(key);
  }
  racy_keys_ = std::move(still_racy);
  return all_confirmed;
}

// Rebuilt from the whole cache after a full scan pass.
void IndexRefresher::note_racy_entries() {
  racy_keys_.clear();
  for (const auto& [key, scan] : cache_) {
    if (is_racy(scan)) racy_keys_.push_back(key);
  }
}

// Compares the index file's current size and mtime with those recorded at the last write or load.
// A failed stat, or the -1 mtime set after a failed write, never matches.
bool IndexRefresher::index_file_unchanged(const fs::path& index_file) const {
  std::uintmax_t size = 0;
  std::int64_t mtime = 0;
  return file_stamp(index_file, size, mtime) && size == index_size_ && mtime == index_mtime_ns_;
}

// Resumes from a previous process's scan cache. Any mismatch or exception leaves the refresher
// untouched, so the next pass scans everything. Checks include the version, the repository path,
// the index timestamp, a row path that differs from its record, or a record without a row.
void IndexRefresher::load_disk_state(const fs::path& index_file) {
  const fs::path state_file = disk_state_file(index_file);
  std::error_code ec;
  if (!fs::exists(state_file, ec) || !fs::exists(index_file, ec)) return;
  try {
    const Json state = read_index_document(state_file);
    // A missing version reads as 0 and is rejected.
    if (state.value("version", 0) != kDiskStateVersion || state.value("repo_path", "") != root_.string()) return;
    // The binary snapshot beside the index when it matches the index file;
    // else the JSON document, and the snapshot is written again from it.
    std::string snapshot_problem;
    std::optional<BuiltIndex> snapshot = read_records_snapshot(index_file, &snapshot_problem);
    const bool from_snapshot = snapshot.has_value();
    if (!from_snapshot) logger().debug("Index snapshot not used: " + snapshot_problem);
    auto index = from_snapshot ? std::make_shared<const BuiltIndex>(std::move(*snapshot))
                               : std::make_shared<const BuiltIndex>(read_index_file(index_file));
    // A different timestamp means the index was written without this cache.
    if (state.at("index_timestamp") != index->timestamp) return;
    const FileRecords& files = index->files;
    std::unordered_map<std::string, CachedScan> cache;
    std::vector<std::string> keys(files.size());
    // Each row is [language, path, size, mtime_ns, scanned_ns, position], with position -1 for
    // files that produced no record; save_disk_state writes the same shape.
    for (const Json& row : state.at("files")) {
      const std::string key = scan_key(row.at(0).get<std::string>(), row.at(1).get<std::string>());
      CachedScan scan;
      scan.size = row.at(2).get<std::uintmax_t>();
      scan.mtime_ns = row.at(3).get<std::int64_t>();
      scan.scanned_ns = row.at(4).get<std::int64_t>();
      const long long position = row.at(5).get<long long>();
      if (position >= 0) {
        // An out-of-range position throws and is caught below.
        const auto& record = files.at(static_cast<std::size_t>(position));
        if (record->relative_path != row.at(1).get<std::string>()) return;
        scan.record = record;
        keys[static_cast<std::size_t>(position)] = key;
      }
      cache.emplace(key, std::move(scan));
    }
    for (const auto& key : keys) {
      if (key.empty()) return;  // a record without a stamp
    }
    std::uintmax_t size = 0;
    std::int64_t mtime = 0;
    // The stamp is taken so index_file_unchanged can tell later whether anything else has
    // rewritten the file.
    if (!file_stamp(index_file, size, mtime)) return;
    // State is committed only after every check has passed.
    cache_ = std::move(cache);
    document_keys_ = std::move(keys);
    records_ = files;
    profile_ = index->project_profile;
    built_profile_ = profile_;
    have_state_ = true;
    built_ = std::move(index);
    index_size_ = size;
    index_mtime_ns_ = mtime;
    // The snapshot is rewritten from the JSON read, so the next process can use the faster path.
    if (!from_snapshot) save_records_snapshot(index_file, *built_, log::Level::debug);
  } catch (const std::exception& e) {
    logger().debug(std::string("Scan cache not used: ") + e.what());
  }
}

// Writes a single line; a failure only costs the next process a full scan.
void IndexRefresher::save_disk_state(const fs::path& index_file, const std::vector<StampRow>& stamps,
                                     const Json& timestamp) const {
  Json rows = Json::array();
  for (const StampRow& row : stamps) {
    rows.push_back(Json::array(
        {key_language(row.key), key_path(row.key), row.size, row.mtime_ns, row.scanned_ns, row.position}));
  }
  Json state = Json::object();
  state["version"] = kDiskStateVersion;
  state["repo_path"] = root_.string();
  state["index_timestamp"] = timestamp;
  state["files"] = std::move(rows);
  try {
    write_file_atomic(disk_state_file(index_file), dump_json_line(state) + "\n");
  } catch (const std::exception& e) {
    logger().warning(std::string("Could not save the scan cache: ") + e.what());
  }
}

// Drops all reusable state, including the scanners, so the next refresh cannot take the
// incremental path. It then lets the indexer build the document itself. The outcome carries that
// document rather than an index.
IndexRefresher::Outcome IndexRefresher::fall_back(CodebaseIndexer& indexer, bool force_rebuild) {
  built_.reset();
  document_keys_.clear();
  records_.clear();
  position_of_.clear();
  scanners_.clear();
  have_state_ = false;
  indexer.built_index.reset();
  Json doc = indexer.build_index(force_rebuild);
  Outcome out;
  out.rebuilt = true;
  out.document = std::make_shared<const Json>(std::move(doc));
  return out;
}

// status_ is updated after run_refresh has released mutex_. The last-change fields move only when
// the index was rebuilt.
IndexRefresher::Outcome IndexRefresher::refresh(CodebaseIndexer& indexer, bool force_rebuild, bool fill_indexer,
                                                bool write_in_background) {
  const auto start = std::chrono::steady_clock::now();
  Outcome outcome = run_refresh(indexer, force_rebuild, fill_indexer, write_in_background, start);
  outcome.total_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::lock_guard lock(mutex_);
  const double now = static_cast<double>(now_ns()) / 1e9;
  ++status_.refreshes;
  status_.last_refresh_at = now;
  status_.last_refresh_seconds = outcome.total_seconds;
  if (outcome.rebuilt) {
    status_.last_change_at = now;
    status_.last_change_seconds = outcome.total_seconds;
    status_.last_change_files_scanned = outcome.files_scanned;
  }
  return outcome;
}

IndexRefresher::Status IndexRefresher::status() const {
  std::lock_guard lock(mutex_);
  Status s = status_;
  s.watching = watcher_ != nullptr;
  return s;
}

// Copies only the vector of shared pointers.
FileRecords IndexRefresher::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

// Empty when the last written index holds exactly these record pointers, since shared_ptr equality
// compares addresses. Otherwise, for example while a background write is pending or after a failed
// write, the current records are returned.
FileRecords IndexRefresher::records_not_on_disk() const {
  std::lock_guard lock(mutex_);
  const bool on_disk = built_ && index_mtime_ns_ != -1 && built_->files.size() == records_.size() &&
                       std::equal(records_.begin(), records_.end(), built_->files.begin());
  return on_disk ? FileRecords() : records_;
}

IndexRefresher::Outcome IndexRefresher::run_refresh(CodebaseIndexer& indexer, bool force_rebuild, bool fill_indexer,
                                                    bool write_in_background,
                                                    std::chrono::steady_clock::time_point start) {
  // A build that writes by itself starts after any background write.
  if (!write_in_background) wait_for_writes();
  // Read before mutex_ is taken; it decides below whether an index still being written counts as
  // intact.
  const bool writing = writes_in_flight();
  std::lock_guard lock(mutex_);
  logger().info("Building multi-language codebase index...");
  // The disk cache is tried only before the first walk, and only when no state is held.
  if (!walked_ && !have_state_) load_disk_state(indexer.index_file);

  const auto find_start = std::chrono::steady_clock::now();
  const SnapshotChange change = update_snapshot();
  indexer.last_build_timing.find = std::chrono::duration<double>(std::chrono::steady_clock::now() - find_start).count();
  // The index file still holds the last build (or is being written with it).
  const bool written = built_ && index_file_unchanged(indexer.index_file);
  // With background writes, a queued or running write counts as intact because it carries the
  // current records; otherwise the file on disk must still match.
  const bool index_intact = have_state_ && (write_in_background ? writing || written : written);
  // Files written just before the last scan are checked by content, not rescanned again.
  const bool racy_confirmed = racy_keys_.empty() || (!change.changed && confirm_racy_by_hash());
  if (!change.changed && racy_confirmed && index_intact) {
    return conclude(indexer, /*unchanged=*/true, index_intact, fill_indexer, write_in_background, 0, 0);
  }

  const bool detection_inputs_changed =
      change.layout_changed ||
      std::any_of(change.changed_root_files.begin(), change.changed_root_files.end(), is_detection_input);
  // The incremental path needs a detected profile. When rescan_changed_files returns false it has
  // changed nothing, and the full pass runs instead.
  if (!detection_inputs_changed && !profile_.is_null()) {
    // Only the content of known files changed: rescan just those.
    bool content_changed = false;
    std::size_t files_scanned = 0;
    if (rescan_changed_files(change.changed_files, content_changed, files_scanned)) {
      const double scan_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return conclude(indexer, !content_changed, index_intact, fill_indexer, write_in_background, files_scanned,
                      scan_seconds);
    }
  }

  if (profile_.is_null() || detection_inputs_changed) {
    try {
      profile_ = indexer._detect_project_profile();
    } catch (const std::exception& e) {
      logger().warning(std::string("Project detection failed: ") + e.what() +
                       ". Falling back to Python-only indexing.");
      // Cleared so the next refresh runs detection again.
      profile_ = nullptr;
      return fall_back(indexer, force_rebuild);
    }
  }
  logger().info("Detected " + profile_.value("language", "") + " project: " + profile_.value("name", ""));

  const std::set<std::string> extensions = CodebaseIndexer::_survey_extensions(snapshot_);
  logger().info("Found file extensions: " + quoted_list(extensions));
  auto scanners = indexer._create_scanners_for_all_languages(extensions);
  logger().info("Created " + std::to_string(scanners.size()) + " scanners for detected languages");

  // One scan time for every file of this pass.
  const std::int64_t scan_time = now_ns();
  const auto scan_start = std::chrono::steady_clock::now();
  std::size_t files_scanned = 0;
  bool scanner_failed = false;
  // Every path maps to the keys of all scanners that selected it, including files that gave no
  // record; rescan_changed_files relies on this.
  std::unordered_map<std::string, std::vector<std::string>> keys_by_path;
  // Records of this pass by path, with the generic scanner that made them.
  std::unordered_map<std::string, std::pair<const scanners::GenericScanner*, std::shared_ptr<const FileRecord>>>
      generic_records;
  // Built from scratch, so files that are no longer selected drop out of the cache.
  std::unordered_map<std::string, CachedScan> cache;
  std::vector<std::string> keys;
  FileRecords records;
  bool content_changed = false;
  // Records are appended in scanner order and then file order; that order becomes the document
  // order compared through document_keys_.
  for (const auto& scanner : scanners) {
    const std::string& language = scanner->language();
    try {
      const std::vector<const TreeEntry*> files = scanner->select_files(snapshot_);
      logger().info("Scanning " + std::to_string(files.size()) + " " + language + " files...");
      std::vector<std::string> file_keys(files.size());
      std::vector<const CachedScan*> reused(files.size(), nullptr);
      std::vector<std::size_t> pending;
      for (std::size_t i = 0; i < files.size(); ++i) {
        file_keys[i] = scan_key(language, files[i]->relative);
        const auto it = cache_.find(file_keys[i]);
        // Reused only when size and mtime match and the scan was not racy.
        const bool fresh = it != cache_.end() && it->second.size == files[i]->size &&
                           it->second.mtime_ns == files[i]->mtime_ns && !is_racy(it->second);
        if (fresh) {
          reused[i] = &it->second;
        } else {
          pending.push_back(i);
        }
      }
      std::vector<ScanOutcome> outcomes(pending.size());
      // A file another generic scanner already read in this pass is not read again.
      // (a header taken by both the cpp and the c scanner, made the same way).
      const auto* generic = typeid(*scanner) == typeid(scanners::GenericScanner) ||
                                    typeid(*scanner) == typeid(scanners::CtagsScanner)
                                ? static_cast<const scanners::GenericScanner*>(scanner.get())
                                : nullptr;
      std::vector<std::size_t> to_scan;
      for (std::size_t k = 0; k < pending.size(); ++k) {
        const auto seen = generic != nullptr ? generic_records.find(files[pending[k]]->relative) : generic_records.end();
        // Copied only from a scanner of the same dynamic type. A null result from relabeled falls
        // through to a real scan.
        if (seen != generic_records.end() && typeid(*seen->second.first) == typeid(*generic)) {
          outcomes[k].record = relabeled(*seen->second.second, *seen->second.first, *generic);
          if (outcomes[k].record) {
            outcomes[k].message = "Scanned: " + (root_ / files[pending[k]]->relative).string();
            continue;
          }
        }
        to_scan.push_back(k);
      }
      // Counts real scans only, not reused or relabelled files.
      files_scanned += to_scan.size();
      // Each job writes only its own outcomes slot.
      parallel_for(to_scan.size(), [&](std::size_t j) {
        const std::size_t k = to_scan[j];
        outcomes[k] = scan_one(*scanner, root_ / files[pending[k]]->relative);
      });

      std::size_t scanned = 0;
      std::size_t next_pending = 0;
      // pending holds ascending indices, so next_pending meets the outcomes in the same order as
      // the files.
      for (std::size_t i = 0; i < files.size(); ++i) {
        CachedScan scan;
        if (reused[i] != nullptr) {
          scan = *reused[i];
        } else {
          ScanOutcome& out = outcomes[next_pending++];
          if (!out.message.empty()) logger().write(out.level, out.message);
          scan.size = files[i]->size;
          scan.mtime_ns = files[i]->mtime_ns;
          scan.scanned_ns = scan_time;
          scan.record = std::move(out.record);
          const auto old = cache_.find(file_keys[i]);
          // A new key, or a record that differs from the cached one, marks the content as changed.
          if (old == cache_.end() || !same_record(old->second.record, scan.record)) content_changed = true;
        }
        // Files without a record are still cached, so they are not rescanned, but they stay out of
        // the document.
        if (scan.record) {
          ++scanned;
          keys.push_back(file_keys[i]);
          records.push_back(scan.record);
          // try_emplace keeps the first generic scanner's record for a path.
          if (generic != nullptr) generic_records.try_emplace(files[i]->relative, generic, scan.record);
        }
        keys_by_path[files[i]->relative].push_back(file_keys[i]);
        cache[file_keys[i]] = std::move(scan);
      }
      logger().info("Successfully scanned " + std::to_string(scanned) + " " + language + " files");
      logger().info("Scanned " + std::to_string(scanned) + " " + language + " files");
    } catch (const std::exception& e) {
      logger().warning("Scanner " + language + " failed: " + e.what());
      scanner_failed = true;
    }
  }
  indexer.last_build_timing.index = std::chrono::duration<double>(std::chrono::steady_clock::now() - scan_start).count();
  cache_ = std::move(cache);
  note_racy_entries();
  // What a later refresh needs to rescan single files without this pass.
  keys_by_path_ = std::move(keys_by_path);
  surveyed_ = extensions;
  scanners_ = scanner_failed ? decltype(scanners)() : std::move(scanners);

  // Nothing at all was scanned, so the indexer's own build is used.
  if (records.empty()) {
    logger().error("No files scanned by any scanner. Falling back to Python scanning.");
    return fall_back(indexer, force_rebuild);
  }
  logger().info("Total files scanned across all languages: " + std::to_string(records.size()));
  const double scan_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // The document would be identical: earlier state exists, no record changed, the same keys appear
  // in the same order, and the profile is the same.
  const bool same = have_state_ && !content_changed && keys == document_keys_ && profile_ == built_profile_;
  document_keys_ = std::move(keys);
  records_ = std::move(records);
  position_of_.clear();
  // Lets rescan_changed_files replace a record in place by its key.
  for (std::size_t i = 0; i < document_keys_.size(); ++i) position_of_.emplace(document_keys_[i], i);
  built_profile_ = profile_;
  have_state_ = true;
  return conclude(indexer, same, index_intact, fill_indexer, write_in_background, files_scanned, scan_seconds);
}

// Either keeps the current index, queues a background write, or writes now. It then hands the
// resulting index to the indexer.
IndexRefresher::Outcome IndexRefresher::conclude(CodebaseIndexer& indexer, bool unchanged, bool index_intact,
                                                 bool fill_indexer, bool write_in_background,
                                                 std::size_t files_scanned, double scan_seconds) {
  Outcome out;
  out.files_scanned = files_scanned;
  out.records = records_;
  out.scan_seconds = scan_seconds;
  if (unchanged && index_intact) {
    logger().info("No file changed since the last build; index kept");
    // Returns before the stamps are saved; the index is left unset.
    if (write_in_background) return out;
    // Files scanned again to the same records keep their new stamps.
    if (files_scanned > 0) save_disk_state(indexer.index_file, stamp_rows(), built_->timestamp);
  } else if (write_in_background) {
    // built_ changes only when write_loop finishes. Until then this outcome has no index.
    schedule_write(indexer.index_file);
    out.rebuilt = true;
    return out;
  } else {
    try {
      built_ = write_document(indexer, records_, profile_, stamp_rows());
      // A failed stat stores -1, so index_file_unchanged fails and the next refresh writes again.
      if (!file_stamp(indexer.index_file, index_size_, index_mtime_ns_)) index_mtime_ns_ = -1;
    } catch (const std::exception& e) {
      // A full disk: answer from the index in memory; the file is written
      // again at the next refresh.
      logger().error(fmt::format("Could not write the index {}: {}; the index in memory is used and the file is "
                                 "written at the next refresh (free disk space there)",
                                 indexer.index_file.string(), e.what()));
      built_ = std::make_shared<const BuiltIndex>(root_.string(), profile_, records_);
      index_mtime_ns_ = -1;
    }
    out.rebuilt = true;
  }
  indexer.built_index = built_;
  // Converting to the full JSON document happens only on request.
  if (fill_indexer) indexer.index_data = to_document(*built_);
  out.index = built_;
  return out;
}

// Order matters: the disk state carries the new index's timestamp, which load_disk_state checks
// against the index file. Post-build steps run only after everything is written.
std::shared_ptr<const BuiltIndex> IndexRefresher::write_document(CodebaseIndexer& indexer, FileRecords records,
                                                                 const Json& profile,
                                                                 const std::vector<StampRow>& stamps) const {
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  auto index = std::make_shared<const BuiltIndex>(root_.string(), profile, std::move(records));
  indexer.last_build_timing.assemble = std::chrono::duration<double>(Clock::now() - t0).count();
  t0 = Clock::now();
  write_index_file(indexer.index_file, *index);
  logger().info("Index saved to: " + indexer.index_file.string());
  save_records_snapshot(indexer.index_file, *index);
  save_disk_state(indexer.index_file, stamps, index->timestamp);
  indexer.last_build_timing.write = std::chrono::duration<double>(Clock::now() - t0).count();
  indexer.built_index = index;
  // Reset to an empty object after each write.
  indexer.index_data = Json::object();
  t0 = Clock::now();
  indexer._run_post_build_steps();
  indexer.last_build_timing.post_build = std::chrono::duration<double>(Clock::now() - t0).count();
  logger().info(built_message(*index));
  const IndexBuildTiming& t = indexer.last_build_timing;
  logger().info(fmt::format("Index build timing: find {:.2f} s, scan {:.2f} s, assemble {:.2f} s, write {:.2f} s, "
                            "post-build steps {:.2f} s",
                            t.find, t.index, t.assemble, t.write, t.post_build));
  return index;
}

// Returns false whenever a full pass is needed. Every such return comes before any state changes,
// so the caller can fall through safely.
bool IndexRefresher::rescan_changed_files(const std::vector<std::string>& changed_files, bool& content_changed,
                                          std::size_t& files_scanned) {
  if (!have_state_ || scanners_.empty()) return false;
  // The files to rescan: those that changed and those scanned too close to
  // their last modification; each under every scanner that took it.
  std::set<std::string> paths(changed_files.begin(), changed_files.end());
  for (const auto& key : racy_keys_) paths.insert(key_path(key));
  struct Job {
    std::string key;
    const TreeEntry* entry;
    scanners::BaseScanner* scanner;
    ScanOutcome outcome;
    std::uint64_t hash = 0;
  };
  std::vector<Job> jobs;
  for (const std::string& path : paths) {
    const TreeEntry* entry = snapshot_.find(path);
    // A deleted file, or one over the scan size limit, needs the full pass.
    if (entry == nullptr || entry->size > scanners::kMaxScanFileSize) return false;
    const auto keys = keys_by_path_.find(path);
    if (keys == keys_by_path_.end()) {
      // A file no scanner takes: only its extension's place in the survey could matter.
      const std::string ext = scanners::file_suffix(entry->filename);
      // A file no scanner took can be skipped only when its lowercased extension was already
      // surveyed. For example, notes.txt is skipped when "txt" was surveyed, while a file with no
      // extension forces the full pass.
      if (ext.empty() || surveyed_.count(text::lower(ext)) == 0) return false;
      continue;
    }
    for (const std::string& key : keys->second) {
      const std::string language = key_language(key);
      scanners::BaseScanner* scanner = nullptr;
      // The last scanner with a matching language is used.
      for (const auto& s : scanners_) {
        if (s->language() == language) scanner = s.get();
      }
      if (scanner == nullptr) return false;
      jobs.push_back(Job{key, entry, scanner, {}, 0});
    }
  }
  const std::int64_t scan_time = now_ns();
  // The hash is taken before the scan: a write in between makes it differ
  // from the file at the next check, never hides a change.
  parallel_for(jobs.size(), [&](std::size_t k) {
    // Both the hash and the scan run on worker threads; each job writes only its own fields.
    jobs[k].hash = content_hash_of(root_ / jobs[k].entry->relative);
    jobs[k].outcome = scan_one(*jobs[k].scanner, root_ / jobs[k].entry->relative);
  });
  // A file that gained or lost its record moves the others: not a case for this path.
  for (const Job& job : jobs) {
    // Finished scans are discarded here; the full pass scans again.
    if (static_cast<bool>(cache_.at(job.key).record) != static_cast<bool>(job.outcome.record)) return false;
  }
  logger().info("Rescanning " + std::to_string(jobs.size()) + " changed files");
  for (Job& job : jobs) {
    if (!job.outcome.message.empty()) logger().write(job.outcome.level, job.outcome.message);
    CachedScan& scan = cache_.at(job.key);
    if (!same_record(scan.record, job.outcome.record)) content_changed = true;
    scan.size = job.entry->size;
    scan.mtime_ns = job.entry->mtime_ns;
    scan.scanned_ns = scan_time;
    scan.content_hash = job.hash;
    scan.record = std::move(job.outcome.record);
    // Presence is unchanged, so the key still has its position from the last full pass.
    if (scan.record) records_[position_of_.at(job.key)] = scan.record;
    std::erase(racy_keys_, job.key);
    // Listed again when the new scan is itself within the racy window.
    if (is_racy(scan)) racy_keys_.push_back(job.key);
  }
  files_scanned = jobs.size();
  return true;
}

std::string IndexRefresher::built_message(const BuiltIndex& index) {
  return "Multi-language index built with " + std::to_string(index.files.size()) + " files and " +
         std::to_string(index.total_symbols) + " symbols";
}

// Document records come first, with positions 0..n-1; record-less cache entries follow with -1.
// For example, three records and two empty scans give positions 0, 1, 2, -1, -1.
std::vector<IndexRefresher::StampRow> IndexRefresher::stamp_rows() const {
  std::vector<StampRow> rows;
  rows.reserve(cache_.size());
  for (std::size_t i = 0; i < document_keys_.size(); ++i) {
    const CachedScan& scan = cache_.at(document_keys_[i]);
    rows.push_back(StampRow{document_keys_[i], scan.size, scan.mtime_ns, scan.scanned_ns, static_cast<long long>(i)});
  }
  for (const auto& [key, scan] : cache_) {
    if (!scan.record) rows.push_back(StampRow{key, scan.size, scan.mtime_ns, scan.scanned_ns, -1});
  }
  return rows;
}

void IndexRefresher::schedule_write(const fs::path& index_file) {
  std::lock_guard lock(write_mutex_);
  // Replaces any job not yet started, so only the latest state is written. The records vector is
  // copied as shared pointers.
  pending_ = std::make_unique<WriteJob>(WriteJob{records_, profile_, index_file, stamp_rows()});
  // The writer thread is started on first use and runs until destruction.
  if (!writer_.joinable()) writer_ = std::thread([this] { write_loop(); });
  write_cv_.notify_all();
}

void IndexRefresher::write_loop() {
  std::unique_lock lock(write_mutex_);
  while (true) {
    // write_mutex_ is released while waiting and reacquired on wake.
    write_cv_.wait(lock, [this] { return pending_ || stopping_; });
    if (!pending_) return;  // stopping with nothing left to write
    std::unique_ptr<WriteJob> job = std::move(pending_);
    writing_ = true;
    // Unlocked during the write, so refreshes can queue a newer job meanwhile.
    lock.unlock();
    try {
      // A fresh indexer for this root, so the write does not touch the caller's indexer.
      CodebaseIndexer indexer(root_);
      indexer.index_file = job->index_file;
      auto written = write_document(indexer, job->records, job->profile, job->stamps);
      std::lock_guard state(mutex_);
      // Stamp and built_ are updated under mutex_, as refresh reads them there.
      if (!file_stamp(job->index_file, index_size_, index_mtime_ns_)) index_mtime_ns_ = -1;
      built_ = std::move(written);
    } catch (const std::exception& e) {
      logger().error(std::string("Could not write the index: ") + e.what());
      std::lock_guard state(mutex_);
      index_mtime_ns_ = -1;  // written again at the next refresh
    }
    // The job's copies are released before the heap is trimmed.
    job.reset();
    // The write's buffers go back to the system rather than staying in the
    // process while the search index is made next.
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
    // writing_ is cleared only after the job is done, so wait_for_writes cannot return mid-write.
    lock.lock();
    writing_ = false;
    write_cv_.notify_all();
  }
}

void IndexRefresher::wait_for_writes() {
  std::unique_lock lock(write_mutex_);
  // Returns only when nothing is queued and the writer is idle.
  write_cv_.wait(lock, [this] { return !pending_ && !writing_; });
}

bool IndexRefresher::writes_in_flight() {
  std::lock_guard lock(write_mutex_);
  return pending_ != nullptr || writing_;
}

}  // namespace brivet
