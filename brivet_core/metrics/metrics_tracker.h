// MetricsTracker: meters every answered query. Per-day and lifetime counters,
// query categories, each day's queries by query type (its "outcomes"), three
// derived rates, and the token usage section kept by
// TokenUsageTracker, all in the metrics file "brivet/metrics.json" under the
// project root (and, with Firestore credentials, in the Firestore document
// "brivet_metrics"/"current"). Without Firestore the document is pushed to
// the hosted server (BRIVET_API_URL) at most once a minute.
//
// Safe to share between threads. Every recorded query is applied to the
// file's current content under its lock, so a server and a command-line
// process on the same project never lose each other's counts.
// A metrics file that cannot be parsed is kept aside beside it (never
// overwritten); the tracker goes on with the document it holds. Queries
// tracked while the file cannot be written (a full disk) are kept in memory
// and written with the next save that succeeds; until then metrics_data()
// carries "last_save_error".
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "brivet_core/metrics/token_usage_tracker.h"
#include "util/json_io.h"

namespace brivet {

class FirestoreClient;

class MetricsTracker {
 public:
  explicit MetricsTracker(std::filesystem::path repo_path, std::string metrics_path = "brivet/metrics.json");
  ~MetricsTracker();

  void track_query(const std::string& query_type, const std::string& query, long long tokens_saved = 0,
                   long long response_time_ms = 0, const std::optional<std::string>& pattern_id = std::nullopt);
  Json get_metrics_summary() const;
  Json get_daily_report(int days = 7) const;
  void reset_metrics();
  Json log_token_usage(const Json& provider_record, const std::optional<std::string>& trace_id = std::nullopt);
  Json get_token_usage_summary(int days = 7) const;
  TokenUsageTracker::Window get_token_usage_window(int days = 7) const;
  std::string export_metrics(const std::optional<std::filesystem::path>& path = std::nullopt) const;
  void log_analytics_event(const Json& event);
  void _load_metrics();

  // A copy of the document in memory, with "last_save_error" ({"file",
  // "error", "at", "unsaved_queries"}) while tracked queries are not saved.
  Json metrics_data() const;
  // Calls `visit` with the document in memory, under the tracker's lock: for
  // readers of a few sections of a large document (no copy). `visit` must
  // not call back into the tracker.
  void visit_metrics_data(const std::function<void(const Json&)>& visit) const;
  // The Firestore client, or nullptr without Firestore credentials.
  FirestoreClient* firebase_db() const { return firebase_db_.get(); }
  const std::filesystem::path& metrics_file() const { return metrics_file_; }

  // The category of a query's wording: testing, search, explanation,
  // information, code_inspection or general.
  static std::string _categorize_query(const std::string& query);
  // A fresh document (every section at its initial value).
  static Json _init_metrics();
  static Json initial_token_usage();

  std::string _get_anonymous_user_id() const;
  bool _is_analytics_enabled() const;

 private:
  void save_locked(bool token_usage_read = false);
  // The metrics file's document (the caller holds the file lock); nullopt
  // when it is missing or damaged; a damaged file is kept aside and logged
  // with `then`, what the caller does next.
  std::optional<Json> read_file_locked(const char* then) const;
  // After the file failed to load: the document to go on with, `held` (the
  // one this process holds, written back) or a fresh one.
  Json recover_locked(Json held, const std::string& error);
  void sync_token_usage_from_file_locked();
  void sync_to_server();
  static void fill_missing_sections(Json& doc);
  static void update_performance(Json& doc);

  std::filesystem::path repo_path_;
  std::filesystem::path metrics_file_;
  std::shared_ptr<FirestoreClient> firebase_db_;
  TokenUsageTracker token_tracker_;
  std::optional<DamagedFile> damaged_at_start_;  // until the first load has said so
  mutable std::mutex mutex_;
  // The metrics file as this tracker last wrote it: while the file still has
  // this stamp, metrics_data_ is its content.
  std::optional<FileStamp> saved_stamp_;
  Json metrics_data_;
  // Queries counted in metrics_data_ but not in the file (its last save
  // failed): added again on top of the file's content at the next save.
  struct UnsavedCounts;
  std::unique_ptr<UnsavedCounts> unsaved_;
  std::optional<Json> save_failure_;  // the last failed save, until one succeeds
  double last_server_sync_ = 0;
};

}  // namespace brivet
