/*
 * Serves the three metrics endpoints on the process-wide tracker. sync_metrics_from_client checks
 * the pushed body's shape, then under a process-local mutex reads the "current" document of
 * "brivet_metrics" from Firestore. It merges the pushed sections in, stamps the document and
 * writes it back. get_metrics returns the tracker's document after a refresh limited by
 * kRefreshSeconds, and get_token_usage_analytics wraps a token usage window with insights derived
 * from its summary. Exceptions other than HttpError are logged and rethrown as HttpError(500).
 */
#include "brivet_core/server/server_metrics.h"

#include "brivet_core/routing/answer_savings.h"

#include <fmt/core.h>

#include <cmath>
#include <mutex>

#include "brivet_core/metrics/firestore_client.h"
#include "brivet_core/server/http_error.h"
#include "brivet_core/metrics/global_metrics_tracker.h"
#include "brivet_core/metrics/metrics_tracker.h"
#include "util/counters.h"
#include "util/log.h"
#include "util/time_format.h"

namespace brivet {
namespace {

const log::Logger kLog("brivet_core.api_server");
// Passed to refreshed_metrics_tracker, so GET /metrics reloads the document at most every 30
// seconds.
constexpr double kRefreshSeconds = 30.0;

// The request model of a sync body: member types are checked before
// anything is read or written.
void validate_sync_body(const Json& body) {
  auto fail = [](const std::string& what) { throw HttpError(422, "Invalid metrics sync request: " + what); };
  if (!body.is_object()) fail("the body must be a JSON object");
  // Takes a Json type predicate by member pointer; an absent or null key passes, and only a
  // present value of the wrong type fails with 422.
  auto check = [&](const char* key, bool (Json::*is)() const noexcept, const char* type) {
    const auto it = body.find(key);
    if (it != body.end() && !it->is_null() && !((*it).*is)()) fail(fmt::format("'{}' must be {}", key, type));
  };
  check("anonymous_user_id", &Json::is_string, "text");
  for (const char* key : {"daily", "lifetime", "performance", "token_usage", "query_types"}) {
    check(key, &Json::is_object, "an object");
  }
  if (const auto qt = body.find("query_types"); qt != body.end() && qt->is_object()) {
    for (const auto& [name, count] : qt->items()) {
      // Counts must be integers, so summing them in the merge stays integral; 2.5 is rejected.
      if (!count.is_number_integer()) fail(fmt::format("'query_types.{}' must be a whole number", name));
    }
  }
  if (const auto daily = body.find("daily"); daily != body.end() && daily->is_object()) {
    for (const auto& [date, day] : daily->items()) {
      // Every pushed day must be an object because the merge iterates its members.
      if (!day.is_object()) fail(fmt::format("'daily.{}' must be an object", date));
    }
  }
}

// Two integers give an integer sum (3 + 4 = 7). Otherwise the result is a double (3 + 1.5 = 4.5),
// and a non-numeric stored value counts as 0, or is replaced outright by an integer push. The
// pushed value must be a number, or get<double> throws.
Json add_numbers(const Json& existing, const Json& pushed) {
  if (existing.is_number_integer() && pushed.is_number_integer()) return existing.get<long long>() + pushed.get<long long>();
  const double base = existing.is_number() ? existing.get<double>() : 0.0;
  if (!existing.is_number() && pushed.is_number_integer()) return pushed;
  return base + pushed.get<double>();
}

// Numbers are summed, a nested object is merged one level deep by overwriting its keys, and any
// other value replaces the stored one.
void merge_day(Json& stored, const Json& pushed) {
  for (const auto& [key, value] : pushed.items()) {
    if (value.is_number()) {
      stored[key] = add_numbers(stored.value(key, Json(0)), value);
    } else if (value.is_object()) {
      if (!stored.contains(key) || !stored[key].is_object()) stored[key] = Json::object();
      for (const auto& [k, v] : value.items()) stored[key][k] = v;
    } else {
      stored[key] = value;
    }
  }
}

Json cost_savings(const Json& summary) {
  if (summary.contains("error")) return Json{{"error", "No token data available"}};
  const Json recent = summary.value("recent", Json::object());
  const long long gap = recent.value("total_completion_gap", 0LL);
  Json r = Json::object();
  r["total_completion_gap_tokens"] = gap;
  // Gap tokens times 0.00025 times 30, rounded to two places: a gap of 200 gives 1.5 and rates
  // "high", 80 rates "medium", and 50 rates "low".
  r["potential_monthly_savings_usd"] = round_to(static_cast<double>(gap) * 0.00025 * 30, 2);
  r["efficiency_rating"] = gap > 100 ? "high" : gap > 50 ? "medium" : "low";
  return r;
}

Json provider_recommendations(const Json& summary) {
  if (summary.contains("error")) return Json::array({"No token data available for analysis"});
  const Json providers = summary.value("recent", Json::object()).value("providers", Json::object());
  std::vector<std::pair<std::string, double>> averages;
  for (const auto& [name, p] : providers.items()) {
    const double gap = p.value("completion_gap", 0.0);
    // Calls are clamped to at least 1, so a provider with zero calls gives its total gap rather
    // than a division by zero.
    const double calls = std::max(1.0, p.value("calls", 1.0));
    averages.emplace_back(name, gap / calls);
  }
  Json out = Json::array();
  // With no providers the list is empty, with no "most efficient" line.
  if (averages.empty()) return out;
  auto best = averages.begin();
  for (auto it = averages.begin(); it != averages.end(); ++it) {
    // The strict comparison keeps the first provider met on a tie for the lowest average gap.
    if (it->second < best->second) best = it;
  }
  out.push_back(fmt::format("Most efficient provider: {} (avg gap: {:.1f})", best->first, best->second));
  for (const auto& [name, avg] : averages) {
    if (avg > 50) out.push_back(fmt::format("⚠️  High completion gap for {}: {:.1f} tokens per call", name, avg));
  }
  return out;
}

Json gap_summary(const Json& summary, long long calls_with_gaps) {
  if (summary.contains("error")) return Json{{"error", "No token data available"}};
  const Json recent = summary.value("recent", Json::object());
  const long long gap = recent.value("total_completion_gap", 0LL);
  const long long calls = recent.value("total_calls", 0LL);
  // Zero calls returns "no_data" before the average is computed. For example, a gap of 300 over 4
  // calls averages 75, which gives "medium" and "Monitor for optimization opportunities".
  if (calls == 0) return Json{{"status", "no_data"}};
  const double avg = static_cast<double>(gap) / static_cast<double>(calls);
  Json r = Json::object();
  r["total_completion_gap"] = gap;
  r["average_gap_per_call"] = round_to(avg, 2);
  r["calls_with_gaps"] = calls_with_gaps;
  r["gap_distribution"] = avg > 100 ? "high" : avg > 50 ? "medium" : "low";
  r["recommendation"] = avg > 100  ? "Investigate provider reporting"
                        : avg > 50 ? "Monitor for optimization opportunities"
                                   : "Good token efficiency";
  return r;
}

}  // namespace

Json sync_metrics_from_client(const Json& body) {
  validate_sync_body(body);
  const auto tracker = global_metrics_tracker();
  // Tracker and Firestore are checked only after the body has passed validation, so a malformed
  // body gets 422 even when neither exists.
  if (!tracker) throw HttpError(500, "Metrics tracker not initialized");
  FirestoreClient* db = tracker->firebase_db();
  if (!db) throw HttpError(500, "Firebase not available on server");
  try {
    Json pushed = Json::object();
    for (const auto& [key, value] : body.items()) {
      // Null members are dropped, so a body made only of nulls returns "no_data" and writes
      // nothing.
      if (!value.is_null()) pushed[key] = value;
    }
    if (pushed.empty()) return Json{{"status", "no_data"}, {"message", "No metrics data provided"}};

    // Pushes are merged one at a time within this process.
    static std::mutex merge_mutex;
    std::lock_guard lock(merge_mutex);
    Json current = db->get_document("brivet_metrics", "current").value_or(Json::object());
    if (const auto daily = pushed.find("daily"); daily != pushed.end()) {
      if (!current["daily"].is_object()) current["daily"] = Json::object();
      for (const auto& [date, day] : daily->items()) {
        // A new date, or one stored as a non-object, takes the pushed day whole; an existing day
        // is merged key by key.
        if (!current["daily"].contains(date) || !current["daily"][date].is_object()) {
          current["daily"][date] = day;
        } else {
          merge_day(current["daily"][date], day);
        }
      }
    }
    if (const auto life = pushed.find("lifetime"); life != pushed.end()) {
      if (!current["lifetime"].is_object()) current["lifetime"] = Json::object();
      for (const auto& [key, value] : life->items()) {
        // Numeric lifetime values add to the stored total; any other value replaces it.
        current["lifetime"][key] = value.is_number() ? add_numbers(current["lifetime"].value(key, Json(0)), value) : value;
      }
    }
    if (const auto types = pushed.find("query_types"); types != pushed.end()) {
      if (!current["query_types"].is_object()) current["query_types"] = Json::object();
      for (const auto& [key, value] : types->items()) {
        current["query_types"][key] = add_numbers(current["query_types"].value(key, Json(0)), value);
      }
    }
    // These two sections are replaced whole by the pushed copy, not merged.
    for (const char* whole : {"performance", "token_usage"}) {
      if (pushed.contains(whole)) current[whole] = pushed[whole];
    }
    const std::string now = timefmt::local_iso(timefmt::now_epoch());
    current["last_updated"] = now;
    current["last_sync_source"] = "client_push";
    db->set_document("brivet_metrics", "current", current);
    kLog.info(fmt::format("✅ Metrics synced from client (user: {})", pushed.value("anonymous_user_id", std::string("unknown"))));
    return Json{{"status", "synced"}, {"message", "Metrics successfully synced to Firebase"}, {"timestamp", now}};
  } catch (const HttpError&) {
    // An HttpError passes through with its own status; any other failure becomes a logged 500.
    throw;
  } catch (const std::exception& e) {
    kLog.error(fmt::format("❌ Metrics sync failed: {}", e.what()));
    throw HttpError(500, fmt::format("Metrics sync failed: {}", e.what()));
  }
}

Json get_metrics() {
  try {
    Json doc = refreshed_metrics_tracker(kRefreshSeconds)->metrics_data();
    doc["tokens_saved_method"] = kTokensSavedMethod;  // how "tokens_saved" is made
    return doc;
  } catch (const std::exception& e) {
    kLog.error(fmt::format("Metrics error: {}", e.what()));
    throw HttpError(500, fmt::format("Metrics error: {}", e.what()));
  }
}

Json get_token_usage_analytics(int days) {
  try {
    const auto tracker = ensure_metrics_tracker();
    // days is passed to the tracker unchecked.
    const TokenUsageTracker::Window window = tracker->get_token_usage_window(days);
    const Json& summary = window.summary;
    Json reply = Json::object();
    reply["summary"] = {{"analysis_period_days", days},
                        {"timestamp", timefmt::local_iso(timefmt::now_epoch())},
                        {"data_freshness", "real-time"}};
    reply["token_usage"] = summary;
    reply["insights"] = {{"cost_savings_opportunity", cost_savings(summary)},
                         {"provider_recommendations", provider_recommendations(summary)},
                         {"gap_analysis_summary", gap_summary(summary, window.calls_with_gaps)}};
    return reply;
  } catch (const std::exception& e) {
    kLog.error(fmt::format("Token analytics error: {}", e.what()));
    throw HttpError(500, fmt::format("Token analytics error: {}", e.what()));
  }
}

}  // namespace brivet
