/*
 * Serves the learned-pattern moderation API: a listing, plus approval or rejection of a
 * quarantined pattern. The listing reads the store through a single-entry cache keyed by path and
 * file stamp, which also records the listed entries the pattern engine would skip. Each entry is
 * shaped into a view by entry_view. Moderation validates the id and checks the entry with a fresh
 * MiniRAG engine, then lets the engine save. It then re-reads the file to confirm the change
 * before recording the decision in the journal.
 */
#include "brivet_core/server/learned_patterns_endpoints.h"

#include <fmt/core.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "brivet_core/config.h"
#include "brivet_core/server/http_error.h"
#include "mini_rag/decision_journal.h"
#include "mini_rag/interceptor.h"
#include "mini_rag/mini_rag.h"
#include "util/file_stamp.h"
#include "util/log.h"
#include "util/time_format.h"

namespace brivet {
namespace fs = std::filesystem;
namespace {

const log::Logger kLog("brivet_core.api_server");

constexpr std::size_t kActiveShown = 100;  // newest active patterns listed
constexpr std::size_t kJournalShown = 100;  // the page shows 20 at a time

// A missing or non-object "mini_rag" section becomes an empty object, so the engine and store path
// always get an object.
Json mini_rag_settings() {
  const Json settings = get_config().get("mini_rag", Json::object());
  return settings.is_object() ? settings : Json::object();
}

// True only for object entries whose status is "quarantine" or "active"; only these are checked
// for malformedness.
bool listed_status(const Json& entry) {
  const auto status = entry.is_object() ? entry.find("status") : entry.end();
  return status != entry.end() && (*status == "quarantine" || *status == "active");
}

// The learned store as last read, and its listed entries that the pattern
// engine skips as malformed (each warned about once per read).
struct StoreView {
  Json store;
  std::unordered_set<std::string> malformed;
};

// The store as last read, read again only when the file changed.
std::shared_ptr<const StoreView> read_store(const fs::path& path) {
  struct Cache {
    std::mutex mutex;
    fs::path path;
    std::optional<FileStamp> stamp;
    std::shared_ptr<const StoreView> view;
  };
  // The cache is heap-allocated and never freed, so it outlives static destruction.
  static Cache& cache = *new Cache();
  // A missing file yields an empty store, which is not cached. The file stamp is taken before
  // locking.
  const std::optional<FileStamp> stamp = FileStamp::of(path);
  if (!stamp) return std::make_shared<const StoreView>(StoreView{Json::object(), {}});
  std::lock_guard lock(cache.mutex);
  // A hit needs the same path and stamp. A different path replaces the single cached view.
  if (cache.view && cache.path == path && cache.stamp == stamp) return cache.view;
  auto view = std::make_shared<StoreView>();
  // If reading fails or the content is not an object, the exception propagates and the previous
  // cached view stays in place.
  view->store = read_json_file(path);
  if (!view->store.is_object()) throw std::runtime_error("the learned store is not a JSON object");
  // Warnings are logged only when the file is re-read, so each malformed entry is reported once
  // per change of the file.
  for (const auto& [id, entry] : view->store.items()) {
    if (!listed_status(entry)) continue;
    if (const auto problem = MiniRAG::learned_entry_problem(entry)) {
      view->malformed.insert(id);
      kLog.warning(fmt::format("Not listing malformed learned entry {} ({})", id, *problem));
    }
  }
  cache.path = path;
  cache.stamp = stamp;
  // Callers hold a shared_ptr, so a view stays valid after another thread replaces the cached one.
  cache.view = std::move(view);
  return cache.view;
}

// Returns a static null for a non-object or a missing key, so chained lookups such as
// member(member(e, "meta"), "ts") never throw.
const Json& member(const Json& object, const char* key) {
  static const Json null;
  if (!object.is_object()) return null;
  const auto it = object.find(key);
  return it == object.end() ? null : *it;
}

// The confidence a person is shown: the one an automatic approval used,
// else the learning rating of the entry (null when it cannot be rated).
Json confidence_of(const Json& entry, const Json& meta) {
  // A numeric approved_confidence in meta takes precedence over the computed rating.
  if (const Json& approved = member(meta, "approved_confidence"); approved.is_number()) return approved;
  const Json& pattern = member(entry, "pattern");
  const Json& own = member(pattern, "confidence");
  // Null when the pattern is not an object or its own confidence is neither null nor a number.
  if (!pattern.is_object() || !(own.is_null() || own.is_number())) return nullptr;
  return MiniRAGInterceptor::_compute_pattern_confidence(entry);
}

// Builds the reply object for one entry.
Json entry_view(const std::string& id, const Json& entry, double now) {
  const Json& meta = member(entry, "meta");
  const Json& ts = member(meta, "ts");
  const Json& answer = member(entry, "answer");
  const Json& cta = member(entry, "cta");
  Json v = Json::object();
  v["id"] = id;
  v["status"] = member(entry, "status");
  v["query"] = member(meta, "original_query");
  v["pattern"] = member(entry, "pattern");
  // A non-string answer is sent as its JSON text, so {"a":1} becomes the string "{\"a\":1}".
  v["answer"] = answer.is_null() || answer.is_string() ? answer : Json(answer.dump());
  v["cta"] = cta.is_object() ? cta : Json();
  v["confidence"] = confidence_of(entry, meta);
  v["learned_at"] = ts.is_number() ? ts : Json();
  // A timestamp in the future gives age 0 rather than a negative age.
  v["age_seconds"] = ts.is_number() ? Json(std::max(0.0, now - ts.get<double>())) : Json();
  v["source"] = member(meta, "source");
  v["approval_reason"] = member(meta, "approval_reason");
  return v;
}

// A missing or null pattern_id gives "Field required". A non-string or empty value gives the
// non-empty-string message. Both are 422.
std::string pattern_id_of(const Json& body) {
  const auto it = body.find("pattern_id");
  if (it == body.end() || it->is_null()) throw HttpError(422, "Field required: pattern_id");
  if (!it->is_string() || it->get<std::string>().empty()) {
    throw HttpError(422, "Field must be a non-empty string: pattern_id");
  }
  return it->get<std::string>();
}

// Uses a positive numeric max_audit_log_size, truncated toward zero (12.7 gives 12), or 50
// otherwise.
std::size_t journal_size() {
  const Json size = get_config().get("max_audit_log_size", 50);
  return size.is_number() && size.get<double>() > 0 ? static_cast<std::size_t>(size.get<double>()) : 50;
}

Json moderate(const Json& body, bool approve) {
  const std::string id = pattern_id_of(body);
  // Each call builds a fresh engine on the configured store, so the checks below see the file's
  // current content.
  MiniRAG engine(mini_rag_settings());
  const auto it = engine.store.find(id);
  // A missing or non-object entry gives 404, and any status other than quarantine gives 409.
  if (it == engine.store.end() || !it->is_object()) throw HttpError(404, "Pattern '" + id + "' not found");
  if (member(*it, "status") != "quarantine") throw HttpError(409, "Pattern '" + id + "' is not quarantined");
  // The view is taken before the change because a rejection removes the entry, and the journal
  // still needs its query, confidence and cta.
  const Json view = entry_view(id, *it, timefmt::now_epoch());

  // The entry is in quarantine (checked above): false is a failed save.
  if (!(approve ? engine.approve_pattern(id) : engine.reject_pattern(id))) {
    throw HttpError(500, "The learned store could not be saved; pattern '" + id + "' is unchanged");
  }
  // The reply says what the file holds after the merge with other engines.
  Json saved;
  try {
    // The file is re-read rather than trusting the engine's in-memory store.
    saved = member(read_json_file(engine.store_path), id.c_str());
  } catch (const std::exception& e) {
    throw HttpError(500, std::string("Could not read back the learned store: ") + e.what());
  }
  // An approval must leave the entry with status "active", and a rejection must leave no entry at
  // all. Anything else is reported as a failed save.
  if (approve ? member(saved, "status") != "active" : !saved.is_null()) {
    throw HttpError(500, "The learned store could not be saved; pattern '" + id + "' is unchanged");
  }

  const char* decision = approve ? "approved" : "rejected";
  Json audit = Json::object();
  audit["timestamp"] = timefmt::now_epoch();
  audit["query"] = view["query"];
  audit["decision"] = decision;
  audit["confidence"] = view["confidence"];
  audit["pattern_id"] = id;
  audit["reasoning"] = approve ? "Approved by a person" : "Rejected by a person";
  audit["cta_name"] = member(view["cta"], "name");
  audit["suggested_pattern"] = nullptr;
  // The journal entry is recorded only after the file is confirmed, with journal_size() passed as
  // the limit.
  decision_journal::record(std::move(audit), journal_size());
  return Json{{"status", decision}, {"pattern_id", id}};
}

}  // namespace

// Quarantined entries are all listed. Active entries are sorted newest first and cut to
// kActiveShown.
Json learned_patterns_endpoint() {
  const fs::path path = MiniRAG::store_path_for(mini_rag_settings());
  const auto view = read_store(path);
  const Json* store = &view->store;
  const double now = timefmt::now_epoch();
  Json quarantined = Json::array();
  struct Active {
    double ts;
    const std::string* id;
    const Json* entry;
  };
  std::vector<Active> active;
  for (const auto& [id, entry] : store->items()) {
    // Only what the pattern engine can match is listed.
    if (view->malformed.count(id)) continue;
    const Json& status = member(entry, "status");
    if (status == "quarantine") {
      quarantined.push_back(entry_view(id, entry, now));
    } else if (status == "active") {
      const Json& ts = member(member(entry, "meta"), "ts");
      // An active entry without a numeric timestamp sorts as 0, so it is listed last.
      active.push_back({ts.is_number() ? ts.get<double>() : 0.0, &id, &entry});
    }
  }
  // Only the newest active patterns are listed.
  const std::size_t shown = std::min(active.size(), kActiveShown);
  // Only the first `shown` positions are ordered; the rest are left unsorted.
  std::partial_sort(active.begin(), active.begin() + static_cast<std::ptrdiff_t>(shown), active.end(),
                    [](const Active& a, const Active& b) { return a.ts > b.ts; });
  Json active_views = Json::array();
  for (std::size_t i = 0; i < shown; ++i) active_views.push_back(entry_view(*active[i].id, *active[i].entry, now));

  Json journal = decision_journal::recent(kJournalShown);
  std::reverse(journal.begin(), journal.end());  // newest first

  Json reply = Json::object();
  reply["store_path"] = path.string();
  // "active" counts every valid active entry, not just those shown. "total" counts every key in
  // the store, including malformed entries and other statuses.
  reply["counts"] = {{"quarantined", quarantined.size()},
                     {"active", active.size()},
                     {"total", store->size()},
                     {"malformed", view->malformed.size()}};
  reply["quarantined"] = std::move(quarantined);
  reply["active"] = std::move(active_views);
  reply["audit_log"] = std::move(journal);
  return reply;
}

// Approve and reject share moderate and differ only in the flag.
Json approve_pattern_endpoint(const Json& body) { return moderate(body, true); }
Json reject_pattern_endpoint(const Json& body) { return moderate(body, false); }

}  // namespace brivet
