/*
 * Keeps the project's usage metrics in memory as one JSON document: lifetime and daily counters,
 * query categories, performance rates and a token-usage section. The document is saved to a JSON
 * file that other processes and the TokenUsageTracker also write, and it is optionally mirrored to
 * a Firestore document and pushed to a hosted server. _load_metrics builds the document from
 * Firestore first, then from the file, and otherwise starts a fresh one. track_query first records
 * each query in UnsavedCounts, then merges it into the document and saves it. Methods that touch
 * both take mutex_ first and the FileLock second, and save_locked expects both to be held.
 */
#include "brivet_core/metrics/metrics_tracker.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>
#include <fstream>

#include "brivet_core/config.h"
#include "brivet_core/metrics/firestore_client.h"
#include "util/counters.h"
#include "util/atomic_file.h"
#include "util/http_client.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/time_format.h"

namespace brivet {
namespace fs = std::filesystem;
namespace {

const log::Logger kLog("brivet_core.metrics_tracker");
// Collection and document name of the single Firestore document shared by every tracker.
constexpr const char* kCollection = "brivet_metrics";
constexpr const char* kDocument = "current";
// Minimum number of seconds between two pushes to the hosted server.
constexpr double kPushInterval = 60.0;
// Every saved document carries these sections; _init_metrics, fill_missing_sections and
// save_locked all read this list.
constexpr const char* kSections[] = {"created_at", "last_updated", "sessions",    "lifetime", "daily",
                                     "weekly",     "query_types",  "performance", "token_usage"};

std::string now_iso() { return timefmt::local_iso(timefmt::now_epoch()); }

Json initial_lifetime() {
  return Json{{"total_queries", 0},      {"mini_rag_hits", 0},          {"smart_context_hits", 0},
              {"fallback_to_llm", 0},    {"total_tokens_estimated", 0}, {"tokens_saved", 0}};
}

Json initial_day() {
  return Json{{"total_queries", 0}, {"mini_rag_hits", 0},          {"smart_context_hits", 0}, {"fallback_to_llm", 0},
              {"tokens_saved", 0},  {"total_response_time_ms", 0}, {"query_types", Json::object()}};
}

Json initial_performance() {
  return Json{{"avg_response_time_ms", 0}, {"cache_hit_rate", 0.0}, {"token_savings_rate", 0.0}};
}

Json initial_section(const std::string& name) {
  // Both timestamps start as the current local time.
  if (name == "created_at" || name == "last_updated") return now_iso();
  if (name == "sessions") return Json::array();
  if (name == "lifetime") return initial_lifetime();
  if (name == "performance") return initial_performance();
  if (name == "token_usage") return MetricsTracker::initial_token_usage();
  return Json::object();  // daily, weekly, query_types
}



// The counter a query type raises besides the totals, if any.
const char* group_counter(const std::string& query_type) {
  // Example: "MINI_RAG_ANSWER" also raises mini_rag_hits, while a type not listed here raises only
  // the totals.
  if (query_type == "mini_rag_hit" || query_type == "MINI_RAG_CTA" || query_type == "MINI_RAG_ANSWER") {
    return "mini_rag_hits";
  }
  if (query_type == "smart_context_hit" || query_type == "SMART_CONTEXT") return "smart_context_hits";
  if (query_type == "llm_fallback" || query_type == "EXTERNAL_ESCALATION") return "fallback_to_llm";
  return nullptr;
}

// The process's one Firestore client, started on first need.
std::shared_ptr<FirestoreClient> default_firestore() {
  // Only a client that was created is kept. If from_environment returns null, the next call tries
  // again.
  static std::mutex mutex;
  static std::shared_ptr<FirestoreClient> app;
  std::lock_guard lock(mutex);
  if (app) {
    kLog.info("✅ Firebase already initialized, using existing app");
    return app;
  }
  app = FirestoreClient::from_environment();
  if (app) kLog.info("✅ Firebase initialized for metrics persistence");
  return app;
}

// Besides any parse error from read_json_file, valid JSON that is not an object, such as an array,
// is rejected.
Json read_file_or_throw(const fs::path& file) {
  Json doc = read_json_file(file);
  if (!doc.is_object()) throw std::runtime_error("the metrics file is not a JSON object");
  return doc;
}

}  // namespace

// Counts of tracked queries, by day, query type and category.
struct MetricsTracker::UnsavedCounts {
  struct Sums {
    long long queries = 0;
    long long tokens_saved = 0;
    long long tokens_estimated = 0;
    long long response_time_ms = 0;
  };
  // Keyed by (day, query type, category), so repeated queries with the same key add up into one
  // entry.
  std::map<std::tuple<std::string, std::string, std::string>, Sums> by_key;  // day, query type, category

  // The total of pending queries across all keys, reported as unsaved_queries after a failed save.
  long long queries() const {
    long long n = 0;
    for (const auto& [_, sums] : by_key) n += sums.queries;
    return n;
  }
  // Adds `sums` of one key to the document's counters.
  static void add(Json& doc, const std::string& day_name, const std::string& query_type, const std::string& category,
                  const Sums& sums) {
    // Missing or damaged containers are recreated first, so a document with a broken section still
    // takes the counts. An existing day entry is never replaced.
    if (!doc["daily"].is_object()) doc["daily"] = Json::object();
    if (!doc["daily"].contains(day_name)) doc["daily"][day_name] = initial_day();
    if (!doc["lifetime"].is_object()) doc["lifetime"] = initial_lifetime();
    Json& life = doc["lifetime"];
    Json& day = doc["daily"][day_name];
    // Example: 3 queries of type "SMART_CONTEXT" add 3 to total_queries and to smart_context_hits
    // in both lifetime and the day. Estimated tokens go only to lifetime, and response time only
    // to the day.
    const char* group = group_counter(query_type);
    add_to_counter(life, "total_queries", sums.queries);
    if (group) add_to_counter(life, group, sums.queries);
    add_to_counter(life, "tokens_saved", sums.tokens_saved);
    add_to_counter(life, "total_tokens_estimated", sums.tokens_estimated);
    add_to_counter(day, "total_queries", sums.queries);
    add_to_counter(day, "tokens_saved", sums.tokens_saved);
    add_to_counter(day, "total_response_time_ms", sums.response_time_ms);
    if (group) add_to_counter(day, group, sums.queries);
    if (!doc["query_types"].is_object()) doc["query_types"] = Json::object();
    // The category from _categorize_query is counted twice: once overall and once for the day.
    add_to_counter(doc["query_types"], category.c_str(), sums.queries);
    if (!day["query_types"].is_object()) day["query_types"] = Json::object();
    add_to_counter(day["query_types"], category.c_str(), sums.queries);
    // The day's queries by how they were answered (the caller's query type).
    if (!day["outcomes"].is_object()) day["outcomes"] = Json::object();
    add_to_counter(day["outcomes"], query_type.c_str(), sums.queries);
  }
  // Adds every pending key's sums to doc; the caller must make sure doc holds none of them yet, or
  // they count twice.
  void add_all(Json& doc) const {
    for (const auto& [key, sums] : by_key) add(doc, std::get<0>(key), std::get<1>(key), std::get<2>(key), sums);
  }
};

Json MetricsTracker::initial_token_usage() {
  Json t = Json::object();
  t["total_tokens"] = {{"prompt_tokens", 0},        {"completion_tokens", 0},        {"total_native_tokens", 0},
                       {"native_prompt_tokens", 0}, {"native_completion_tokens", 0}, {"total_completion_gap", 0}};
  t["providers"] = Json::object();
  t["models"] = Json::object();
  t["daily_usage"] = Json::object();
  t["performance"] = {{"avg_completion_gap", 0.0}, {"completion_gap_rate", 0.0}, {"provider_efficiency", Json::object()}};
  t["last_updated"] = now_iso();
  return t;
}

// Builds a document with every section of kSections set to its starting value.
Json MetricsTracker::_init_metrics() {
  Json doc = Json::object();
  for (const char* name : kSections) doc[name] = initial_section(name);
  return doc;
}

// Missing sections get fresh values, and members outside kSections are copied over unchanged. A
// section that is present is kept as it is, even when its type is wrong.
void MetricsTracker::fill_missing_sections(Json& doc) {
  Json ordered = Json::object();
  for (const char* name : kSections) {
    const auto it = doc.find(name);
    ordered[name] = it != doc.end() ? *it : initial_section(name);
  }
  for (const auto& [key, value] : doc.items()) {
    if (!ordered.contains(key)) ordered[key] = value;
  }
  doc = std::move(ordered);
}

std::string MetricsTracker::_categorize_query(const std::string& query) {
  static const std::vector<std::pair<std::vector<const char*>, const char*>> groups = {
      {{"test", "run_tests", "pytest"}, "testing"},
      {{"find", "search", "locate", "where"}, "search"},
      {{"what", "how", "explain", "architecture"}, "explanation"},
      {{"show", "display", "list"}, "information"},
      {{"function", "class", "method", "symbol"}, "code_inspection"},
  };
  const std::string q = text::lower(query);
  // Groups are checked in the listed order and words match as substrings. "list functions" gives
  // "information" before code_inspection is reached, and "where is the test helper" gives
  // "testing".
  for (const auto& [words, category] : groups) {
    for (const char* w : words) {
      if (q.find(w) != std::string::npos) return category;
    }
  }
  return "general";
}

// The data directory is created with its error ignored. Firestore is used only when
// FIREBASE_CREDENTIALS is set, and a failure there is logged and leaves the tracker working with
// the file alone. The document is loaded last.
MetricsTracker::MetricsTracker(fs::path repo_path, std::string metrics_path)
    : repo_path_(repo_path),
      metrics_file_(repo_path / metrics_path),
      token_tracker_(repo_path, metrics_path),
      damaged_at_start_(token_tracker_.damaged_at_start()) {
  std::error_code ec;
  paths::create_data_directories(metrics_file_.parent_path(), ec);
  if (paths::env("FIREBASE_CREDENTIALS")) {
    try {
      firebase_db_ = default_firestore();
    } catch (const std::exception& e) {
      kLog.warning(fmt::format("Failed to initialize Firebase: {}", e.what()));
    }
  }
  _load_metrics();
}

void MetricsTracker::_load_metrics() {
  std::lock_guard lock(mutex_);
  // Until the next save, get_token_usage_window cannot treat the in-memory token usage as matching
  // the file.
  saved_stamp_.reset();
  // The previous document is kept only so recover_locked can write it back when the file turns out
  // to be unreadable.
  Json held = std::move(metrics_data_);  // null before the first load
  // std::exchange makes the damaged-file notice apply to the first load only; later reloads read
  // the file normally.
  const auto damaged_at_start = std::exchange(damaged_at_start_, std::nullopt);
  metrics_data_ = Json();
  if (firebase_db_) {
    try {
      // An absent Firestore document gives an empty optional and falls through to the local file
      // below.
      if (auto doc = firebase_db_->get_document(kCollection, kDocument)) {
        fill_missing_sections(*doc);
        metrics_data_ = std::move(*doc);
        kLog.info("✅ Metrics loaded from Firebase");
      }
    } catch (const std::exception& e) {
      kLog.warning(fmt::format("Failed to load metrics from Firebase: {}", e.what()));
    }
  }
  bool held_again = false;  // the document held in memory was taken back
  if (metrics_data_.is_null()) {
    std::error_code ec;
    try {
      if (damaged_at_start) {
        // The token tracker kept the damaged file aside and left one that
        // holds only its section: nothing was loaded.
        kLog.info("Metrics start afresh (the damaged file was kept as " + damaged_at_start->kept_as.string() + ")");
        metrics_data_ = _init_metrics();
      } else if (fs::exists(metrics_file_, ec)) {
        try {
          metrics_data_ = read_file_or_throw(metrics_file_);
          fill_missing_sections(metrics_data_);
          kLog.info("Loaded existing metrics data from local file");
        } catch (const std::exception& e) {
          // The file failed to parse: recover_locked re-reads it under the file lock and otherwise
          // falls back to the held document.
          metrics_data_ = recover_locked(std::move(held), e.what());
          held_again = true;
        }
      } else {
        metrics_data_ = _init_metrics();
      }
    } catch (const std::exception& e) {
      kLog.warning(fmt::format("Could not load metrics: {}", e.what()));
      metrics_data_ = _init_metrics();
    }
  }
  // Queries not yet saved are not in what was loaded.
  if (unsaved_ && !held_again) {
    // When the held document was taken back it already contains the pending counts, since
    // track_query added them to it, so they are not added again.
    unsaved_->add_all(metrics_data_);
    update_performance(metrics_data_);
  }
  // token_usage always comes from the file, whatever Firestore or the held document carried,
  // because the token tracker writes that section there.
  sync_token_usage_from_file_locked();
}

void MetricsTracker::sync_token_usage_from_file_locked() {
  std::error_code ec;
  if (!fs::exists(metrics_file_, ec)) {
    kLog.warning("TokenUsageTracker's metrics file not found during sync. Initializing token_usage.");
    metrics_data_["token_usage"] = initial_token_usage();
    return;
  }
  try {
    const Json doc = read_file_or_throw(metrics_file_);
    // A file without token_usage gets a fresh section instead of an empty one.
    metrics_data_["token_usage"] = doc.contains("token_usage") ? doc["token_usage"] : initial_token_usage();
    kLog.info("✅ MetricsTracker synced token_usage from TokenUsageTracker's file.");
  } catch (const std::exception& e) {
    kLog.error(fmt::format("Failed to sync token usage from file: {}", e.what()));
    metrics_data_["token_usage"] = initial_token_usage();
  }
}

// then is appended to the damage log message to say what happens next. An absent or damaged file
// gives an empty optional.
std::optional<Json> MetricsTracker::read_file_locked(const char* then) const {
  SharedJsonRead read = read_shared_json(metrics_file_);
  if (read.damaged) kLog.error(read.damaged->message() + "; " + then);
  if (!read.existed || read.damaged) return std::nullopt;
  return std::move(read.document);
}

// Runs after the file failed to parse. A readable file written meanwhile by another process wins
// over held. Otherwise held is written back over the damaged file, or a fresh document is used
// when nothing was held.
Json MetricsTracker::recover_locked(Json held, const std::string& error) {
  try {
    FileLock file_lock(metrics_file_);
    const bool holding = !held.is_null();
    // held is null on the constructor's first load, which decides the wording of the damage
    // message.
    if (auto current = read_file_locked(holding ? "wrote back the metrics this process holds" : "metrics start afresh")) {
      fill_missing_sections(*current);  // put right meanwhile
      kLog.info("Loaded existing metrics data from local file");
      return std::move(*current);
    }
    // On a first load there is nothing to write back, so the metrics start fresh and the damaged
    // file stays until the next save.
    if (!holding) return _init_metrics();
    write_json_file(metrics_file_, held);
    return held;
  } catch (const std::exception& e) {
    kLog.warning(fmt::format("Could not load local metrics: {} ({})", error, e.what()));
    // If even locking or writing fails, the held document, or a fresh one, is still returned so
    // loading never throws from here.
    return held.is_null() ? _init_metrics() : std::move(held);
  }
}

// Example: lifetime total_queries 200, mini_rag_hits 50 and smart_context_hits 30 give
// cache_hit_rate 0.4. Response time summed over every day in daily is divided by the lifetime
// total. tokens_saved 3000 against total_tokens_estimated 12000 gives token_savings_rate 0.25.
void MetricsTracker::update_performance(Json& doc) {
  const Json& life = doc["lifetime"];
  Json& perf = doc["performance"];
  if (!perf.is_object()) perf = initial_performance();
  const long long total = counter(life, "total_queries");
  // With no queries, or with no estimated tokens, the earlier rates are left unchanged instead of
  // dividing by zero.
  if (total > 0) {
    perf["cache_hit_rate"] =
        static_cast<double>(counter(life, "mini_rag_hits") + counter(life, "smart_context_hits")) / static_cast<double>(total);
    long long response_ms = 0;
    for (const auto& [_, day] : doc["daily"].items()) response_ms += counter(day, "total_response_time_ms");
    perf["avg_response_time_ms"] = static_cast<double>(response_ms) / static_cast<double>(total);
  }
  const long long estimated = counter(life, "total_tokens_estimated");
  if (estimated > 0) {
    perf["token_savings_rate"] = static_cast<double>(counter(life, "tokens_saved")) / static_cast<double>(estimated);
  }
}

MetricsTracker::~MetricsTracker() = default;

void MetricsTracker::track_query(const std::string& query_type, const std::string& query, long long tokens_saved,
                                 long long response_time_ms, const std::optional<std::string>& /*pattern_id*/) {
  {
    std::lock_guard lock(mutex_);
    const std::string today = timefmt::local_date(timefmt::now_epoch());
    const std::string category = _categorize_query(query);
    // Each query is assumed to estimate at least 50 tokens: tokens_saved 20 counts 50 estimated,
    // while 400 counts 400.
    const UnsavedCounts::Sums one{1, tokens_saved, std::max<long long>(tokens_saved, 50), response_time_ms};
    if (!unsaved_) unsaved_ = std::make_unique<UnsavedCounts>();
    // The query is recorded as pending before any save, so it survives a failed write and is
    // merged again on the next load or save.
    auto& sums = unsaved_->by_key[{today, query_type, category}];
    sums.queries += one.queries;
    sums.tokens_saved += one.tokens_saved;
    sums.tokens_estimated += one.tokens_estimated;
    sums.response_time_ms += one.response_time_ms;
    // Set once the query is in metrics_data_, so a later throw in update_performance or
    // save_locked does not add it a second time in the catch below.
    bool counted = false;  // this query is in metrics_data_
    try {
      FileLock file_lock(metrics_file_);
      // Without Firestore the file is the shared copy: count on top of what
      // other processes saved since we loaded it.
      bool file_read = false;
      // With Firestore, the document in memory is the latest copy and the file is not re-read.
      if (!firebase_db_) {
        try {
          if (auto current = read_file_locked("saved the counts this process holds")) {
            fill_missing_sections(*current);
            metrics_data_ = std::move(*current);
            file_read = true;
          }
        } catch (const std::exception&) {
          // An unreadable file is replaced by our copy below.
        }
      }
      // The file read holds none of the unsaved queries; the document held
      // has all but this one.
      if (file_read) {
        unsaved_->add_all(metrics_data_);
      } else {
        UnsavedCounts::add(metrics_data_, today, query_type, category, one);
      }
      counted = true;
      update_performance(metrics_data_);
      // A file that was just read whole already has the current token_usage, so save_locked skips
      // its own read of it.
      save_locked(/*token_usage_read=*/file_read);
      if (save_failure_) kLog.info("Metrics saved again to " + metrics_file_.string());
      // Pending counts and the failure report are cleared only after a successful save; "saved
      // again" is logged only when a failure came before it.
      unsaved_.reset();
      save_failure_.reset();
    } catch (const std::exception& e) {
      // Pending queries from earlier failures were already added to metrics_data_ when those saves
      // failed, so only this query can be missing.
      if (!counted) {
        UnsavedCounts::add(metrics_data_, today, query_type, category, one);
        update_performance(metrics_data_);
      }
      const long long waiting = unsaved_->queries();
      // The warning is logged once for a run of failures; later failures only update save_failure_
      // with the new error and count. Example: three failed saves in a row report unsaved_queries
      // 3.
      if (!save_failure_) {
        kLog.warning(fmt::format("Could not save the metrics to {} ({}); the counts are kept in memory and saved "
                                 "when the file can be written (free disk space there)",
                                 metrics_file_.string(), e.what()));
      }
      save_failure_ = Json{{"file", metrics_file_.string()},
                           {"error", e.what()},
                           {"at", now_iso()},
                           {"unsaved_queries", waiting}};
    }
  }
  // The push runs after mutex_ is released, because sync_to_server takes mutex_ itself and does
  // network I/O.
  sync_to_server();
  kLog.debug(fmt::format("Tracked query: {}, tokens_saved: {}", query_type, tokens_saved));
}

// Writes the document (token usage taken from the file, unless the caller
// has just read it whole under the same lock) and, with Firestore, the
// Firestore document. Needs mutex_ and the file lock held. The file is
// rewritten on every query, so it is forced to the disk at most once a second.
void MetricsTracker::save_locked(bool token_usage_read) {
  if (!token_usage_read) {
    try {
      if (auto file = read_file_locked("saved the metrics this process holds")) {
        // Only token_usage is taken from the file; the rest of the file is replaced by this
        // process's document.
        if (file->contains("token_usage")) metrics_data_["token_usage"] = std::move((*file)["token_usage"]);
      }
    } catch (const std::exception&) {
    }
  }
  // Missing sections are restored here so every write carries the whole kSections list.
  metrics_data_["last_updated"] = now_iso();
  // The file and the Firestore document are the same document: every
  // section, and whatever else the loaded document carried (such as the
  // hosted server's last_sync_source).
  for (const char* name : kSections) {
    if (!metrics_data_.contains(name)) metrics_data_[name] = initial_section(name);
  }
  write_file_atomic(metrics_file_, dump_json(metrics_data_), std::nullopt, DiskFlush::at_most_every_second);
  // The stamp of this exact write lets get_token_usage_window recognise later that the file is
  // still the one written here.
  saved_stamp_ = FileStamp::of(metrics_file_);
  // A Firestore failure is only logged. The file write has already succeeded, so the save counts
  // as done.
  if (firebase_db_) {
    try {
      firebase_db_->set_document(kCollection, kDocument, metrics_data_);
      kLog.debug("Metrics saved to Firebase");
    } catch (const std::exception& e) {
      kLog.warning(fmt::format("Failed to save metrics to Firebase: {}", e.what()));
    }
  }
  kLog.debug("Metrics saved");
}

// Pushes the document to the hosted server (only with BRIVET_API_URL, no
// Firestore, some queries, and a minute since the last successful push).
void MetricsTracker::sync_to_server() {
  // Pushes are made only with BRIVET_API_URL set and no Firestore, only when some queries were
  // counted, and at most once a minute.
  const auto base = paths::env("BRIVET_API_URL");
  if (firebase_db_ || !base) return;
  Json request = Json::object();
  {
    std::lock_guard lock(mutex_);
    if (counter(metrics_data_["lifetime"], "total_queries") == 0) return;
    if (timefmt::now_epoch() - last_server_sync_ < kPushInterval) return;
    // The time is set before the request, with mutex_ held, so a concurrent call in the same
    // minute returns early. It is set back to 0 below when the push fails.
    last_server_sync_ = timefmt::now_epoch();  // one push at a time; undone on failure
    request["anonymous_user_id"] = "";
    for (const char* name : {"daily", "lifetime", "query_types", "performance", "token_usage"}) {
      request[name] = metrics_data_[name];
    }
  }
  // The id is read outside mutex_ because it may read and write the global config file.
  request["anonymous_user_id"] = _get_anonymous_user_id();
  // Trailing slashes are stripped, so a base ending in "/" still gives one slash before
  // api/metrics/sync.
  std::string url = *base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  bool ok = false;
  try {
    // The request waits at most 10 seconds, and only status 200 counts as a success.
    const HttpResponse r = http_post_json(url + "/api/metrics/sync", request, {}, std::chrono::seconds(10));
    if (r.status == 200) {
      ok = true;
      kLog.info("✅ Metrics synced to Brivet server");
    } else {
      kLog.warning(fmt::format("Metrics sync to server returned {}: {}", r.status, r.body));
    }
  } catch (const HttpTransportError& e) {
    if (e.timed_out) {
      kLog.debug("Metrics sync to server timed out (server may be cold starting)");
    } else if (e.connection_failed) {
      kLog.debug("Metrics sync to server failed (no connection)");
    } else {
      kLog.debug(fmt::format("Metrics sync to server failed: {}", e.what()));
    }
  } catch (const std::exception& e) {
    kLog.debug(fmt::format("Metrics sync to server failed: {}", e.what()));
  }
  if (!ok) {
    std::lock_guard lock(mutex_);
    last_server_sync_ = 0;  // the next save may try again
  }
}

// The copy gets last_save_error while saves are failing. The stored document never carries that
// member, so it is never saved.
Json MetricsTracker::metrics_data() const {
  std::lock_guard lock(mutex_);
  Json copy = metrics_data_;
  if (save_failure_) copy["last_save_error"] = *save_failure_;
  return copy;
}

// The visitor sees the stored document with mutex_ held, without the copy or last_save_error that
// metrics_data adds.
void MetricsTracker::visit_metrics_data(const std::function<void(const Json&)>& visit) const {
  std::lock_guard lock(mutex_);
  visit(metrics_data_);
}

Json MetricsTracker::get_metrics_summary() const {
  std::lock_guard lock(mutex_);
  const Json life = metrics_data_.value("lifetime", Json::object());
  const Json perf = metrics_data_.value("performance", Json::object());
  const Json daily = metrics_data_.value("daily", Json::object());
  const std::string today = timefmt::local_date(timefmt::now_epoch());
  const Json day = daily.is_object() ? daily.value(today, Json::object()) : Json::object();
  Json s = Json::object();
  // Missing counters read as 0 and missing rates as their defaults. mini_rag_hit_rate is
  // cache_hit_rate, which also includes smart_context hits.
  s["lifetime"] = {{"total_queries", counter(life, "total_queries")},
                   {"mini_rag_hit_rate", perf.value("cache_hit_rate", Json(0.0))},
                   {"tokens_saved", counter(life, "tokens_saved")},
                   {"token_savings_rate", perf.value("token_savings_rate", Json(0.0))},
                   {"avg_response_time_ms", perf.value("avg_response_time_ms", Json(0))}};
  s["today"] = {{"total_queries", counter(day, "total_queries")},
                {"mini_rag_hits", counter(day, "mini_rag_hits")},
                {"smart_context_hits", counter(day, "smart_context_hits")},
                {"tokens_saved", counter(day, "tokens_saved")}};
  s["query_types"] = metrics_data_.value("query_types", Json::object());
  s["performance"] = perf;
  return s;
}

Json MetricsTracker::get_daily_report(int days) const {
  std::lock_guard lock(mutex_);
  Json report = Json::object();
  const Json daily = metrics_data_.value("daily", Json::object());
  // i = 0 is today, so days 7 covers today and the six dates before it. Dates with no entry are
  // left out, and days 0 or less gives {}.
  for (int i = 0; i < days; ++i) {
    const std::string date = timefmt::local_date_days_ago(i);
    if (daily.is_object() && daily.contains(date)) report[date] = daily[date];
  }
  return report;
}

void MetricsTracker::reset_metrics() {
  {
    std::lock_guard lock(mutex_);
    FileLock file_lock(metrics_file_);
    // The fresh document includes a fresh token_usage section, and the whole file is overwritten
    // with it.
    metrics_data_ = _init_metrics();
    metrics_data_["last_updated"] = now_iso();
    write_json_file(metrics_file_, metrics_data_);
    if (firebase_db_) {
      try {
        firebase_db_->set_document(kCollection, kDocument, metrics_data_);
      } catch (const std::exception& e) {
        kLog.warning(fmt::format("Failed to save metrics to Firebase: {}", e.what()));
      }
    }
  }
  kLog.info("Metrics reset");
}

// The token tracker writes its section to the shared file. save_locked then reads that section
// back so metrics_data_, the file and Firestore carry it together.
Json MetricsTracker::log_token_usage(const Json& provider_record, const std::optional<std::string>& trace_id) {
  Json entry;
  try {
    entry = token_tracker_.log_token_usage(provider_record, trace_id);
  } catch (const DamagedFileError&) {
    // The damaged file was kept aside: write what this process holds
    // (its token usage section included) and log the call on top of it.
    {
      std::lock_guard lock(mutex_);
      FileLock file_lock(metrics_file_);
      save_locked();
    }
    // Retried once after the save; a second DamagedFileError reaches the caller.
    entry = token_tracker_.log_token_usage(provider_record, trace_id);
  }
  {
    std::lock_guard lock(mutex_);
    FileLock file_lock(metrics_file_);
    save_locked();  // takes the token usage section just written
  }
  sync_to_server();
  return entry;
}

Json MetricsTracker::get_token_usage_summary(int days) const { return get_token_usage_window(days).summary; }

TokenUsageTracker::Window MetricsTracker::get_token_usage_window(int days) const {
  // Right after a query the file is what this tracker wrote: its token usage
  // section is taken from memory instead of parsing the file again.
  return token_tracker_.get_token_usage_window(days, [this](const FileStamp& stamp) -> std::optional<Json> {
    std::lock_guard lock(mutex_);
    // Any other writer changes the file's stamp, and then the file is parsed again.
    if (!saved_stamp_ || !(*saved_stamp_ == stamp)) return std::nullopt;
    return metrics_data_.is_object() && metrics_data_.contains("token_usage") ? metrics_data_["token_usage"]
                                                                               : Json::object();
  });
}

// Without a path, the export goes to a file in the repository root named after the local time. It
// includes last_save_error when saves are failing.
std::string MetricsTracker::export_metrics(const std::optional<fs::path>& path) const {
  const fs::path target =
      path ? *path : repo_path_ / fmt::format("metrics_export_{}.json", timefmt::local_compact(timefmt::now_epoch()));
  write_json_file(target, metrics_data());
  return target.string();
}

// A non-empty string user_id stored in the global config is returned as it is. Otherwise a new id
// is made and stored, and it is returned even if storing fails, so the next call then makes a
// different one.
std::string MetricsTracker::_get_anonymous_user_id() const {
  const fs::path file = BrivetConfig::global_config_path();
  std::error_code ec;
  try {
    if (fs::exists(file, ec)) {
      const Json doc = read_json_file(file);
      if (doc.is_object() && doc.contains("user_id") && doc["user_id"].is_string() &&
          !doc["user_id"].get<std::string>().empty()) {
        return doc["user_id"].get<std::string>();
      }
    }
  } catch (const std::exception& e) {
    kLog.debug(fmt::format("Could not read user_id: {}", e.what()));
  }

  // The id is "anon_" plus 16 hex digits, taken from the first 8 bytes of the SHA-256 of a random
  // UUID.
  const std::string uuid = ids::uuid4();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(uuid.data()), uuid.size(), digest);
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  const std::string id = "anon_" + hex;
  // A newly created config directory is limited to its owner, and the file is written with mode
  // 0600.
  try {
    if (!fs::exists(file.parent_path(), ec)) {
      fs::create_directories(file.parent_path());
      ::chmod(file.parent_path().c_str(), 0700);
    }
    FileLock lock(file);
    Json doc = Json::object();
    // The file is read again under the lock, so other settings written meanwhile are kept and only
    // user_id is set.
    if (fs::exists(file, ec)) {
      // A file that cannot be parsed holds the user's settings and keys: it is not replaced.
      doc = read_json_file(file);
      if (!doc.is_object()) throw std::runtime_error(file.string() + " does not hold a JSON object");
    }
    doc["user_id"] = id;
    // A throw anywhere above, including the non-object check, leaves the config file untouched.
    write_file_atomic(file, dump_json(doc), 0600);
    kLog.info("Generated anonymous user ID: " + id);
  } catch (const std::exception& e) {
    kLog.warning(fmt::format("Could not store user_id: {}", e.what()));
  }
  return id;
}

bool MetricsTracker::_is_analytics_enabled() const {
  try {
    const fs::path file = BrivetConfig::global_config_path();
    std::error_code ec;
    // Analytics stays on unless the config explicitly disables it: a missing file, a missing
    // analytics object or key, or any read error all give true.
    if (!fs::exists(file, ec)) return true;
    const Json doc = read_json_file(file);
    const Json analytics = doc.is_object() ? doc.value("analytics", Json::object()) : Json::object();
    if (!analytics.is_object() || !analytics.contains("enabled")) return true;
    return json_truthy(analytics["enabled"]);
  } catch (const std::exception&) {
    return true;
  }
}

void MetricsTracker::log_analytics_event(const Json& event) {
  try {
    if (!_is_analytics_enabled()) {
      kLog.debug("Analytics disabled, skipping event");
      return;
    }
    // A non-object event is treated as {}, so every field takes its default below.
    const Json record = event.is_object() ? event : Json::object();
    auto member = [&](const char* key, const Json& fallback) {
      const auto it = record.find(key);
      return it != record.end() ? *it : fallback;
    };
    Json line = Json::object();
    line["timestamp"] = now_iso();
    line["user_id"] = _get_anonymous_user_id();
    line["query_type"] = member("query_type", nullptr);
    line["routing_decision"] = member("routing_decision", nullptr);
    line["tokens_saved"] = member("tokens_saved", 0);
    line["context_size"] = member("context_size", 0);
    line["optimization_result"] = member("optimization_result", nullptr);
    line["response_time_ms"] = member("response_time_ms", 0);
    line["external_model_used"] = member("external_model_used", nullptr);
    line["routing_model"] = member("routing_model", nullptr);
    line["project_language"] = member("project_language", nullptr);
    line["project_framework"] = member("project_framework", nullptr);
    line["actual_cost"] = member("actual_cost", 0);
    line["cost_saved"] = member("cost_saved", 0);
    const fs::path dir = repo_path_ / "logs";
    paths::create_data_directories(dir);
    const std::string text = dump_json_line(line) + "\n";
    // O_APPEND with a single write adds each line at the end of the file, even when other
    // processes append too.
    const int fd = ::open((dir / "analytics.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + (dir / "analytics.jsonl").string());
    const ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
    // A short write is reported as a failure, and the partial line stays in the file. Every
    // failure here is logged and never thrown.
    if (n != static_cast<ssize_t>(text.size())) throw std::runtime_error("short write to analytics.jsonl");
    kLog.debug(fmt::format("Analytics event logged: {}", line["query_type"].is_null() ? "unknown" : json_to_text(line["query_type"])));
  } catch (const std::exception& e) {
    kLog.warning(fmt::format("Failed to log analytics event: {}", e.what()));
  }
}

}  // namespace brivet
