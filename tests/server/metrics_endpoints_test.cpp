// The metrics endpoints: token usage analytics and its insights, the metrics
// document's reload, and the hosted server's merge of pushed metrics into
// Firestore.
#include <gtest/gtest.h>

#include "brivet_core/metrics/firestore_client.h"
#include "brivet_core/metrics/global_metrics_tracker.h"
#include "brivet_core/metrics/metrics_tracker.h"
#include "brivet_core/metrics/token_usage_tracker.h"
#include "brivet_core/server/http_error.h"
#include "brivet_core/server/server_metrics.h"
#include "tests/fake_firestore.h"
#include "tests/test_support.h"
#include "util/time_format.h"

namespace brivet {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Writes a metrics file whose token usage holds `entries`.
void write_token_entries(const fs::path& root, const Json& entries) {
  // new_section supplies the token usage section's default shape, and only its entries are
  // replaced. The analytics therefore read a file laid out the way the tracker writes it, at
  // brivet/metrics.json under the given root.
  Json section = TokenUsageTracker::new_section();
  section["entries"] = entries;
  write_json_file(root / "brivet/metrics.json", Json{{"token_usage", section}});
}

// Each entry is stamped one minute before now, so it falls inside any analysis window of a day or
// more. The token counts are fixed, and only the provider and completion_gap vary between calls.
Json entry(const char* provider, long long gap) {
  return {{"timestamp", timefmt::local_iso(timefmt::now_epoch() - 60)}, {"provider_name", provider},
          {"model", "m"}, {"total_tokens", 100}, {"total_native_tokens", 90}, {"completion_gap", gap}};
}

// Two OpenRouter calls with gaps 150 and 50 give a total gap of 200 and an average of (150 + 50) /
// 2 = 100.0 per call. That one average is both the most efficient provider's figure and high
// enough to draw the warning. The expected insights also put 200 gap tokens at 1.5 USD a month and
// the distribution at medium.
TEST(MetricsEndpoints, TokenAnalyticsInsights) {
  TempDir root;
  // Pointing the project root at the temporary directory for the test's duration makes the
  // analytics read the file written next, not a real project's metrics.
  ScopedEnv project("BRIVET_PROJECT_ROOT", root.path().string());
  write_token_entries(root.path(), Json::array({entry("OpenRouter", 150), entry("OpenRouter", 50)}));
  const Json r = get_token_usage_analytics(7);
  EXPECT_EQ(r["summary"]["analysis_period_days"], 7);
  EXPECT_EQ(r["summary"]["data_freshness"], "real-time");
  const Json& insights = r["insights"];
  EXPECT_EQ(insights["cost_savings_opportunity"],
            (Json{{"total_completion_gap_tokens", 200}, {"potential_monthly_savings_usd", 1.5}, {"efficiency_rating", "high"}}));
  EXPECT_EQ(insights["provider_recommendations"],
            Json::array({"Most efficient provider: OpenRouter (avg gap: 100.0)",
                          "⚠️  High completion gap for OpenRouter: 100.0 tokens per call"}));
  EXPECT_EQ(insights["gap_analysis_summary"],
            (Json{{"total_completion_gap", 200}, {"average_gap_per_call", 100.0}, {"calls_with_gaps", 2},
                  {"gap_distribution", "medium"}, {"recommendation", "Monitor for optimization opportunities"}}));
}

TEST(MetricsEndpoints, TokenAnalyticsWithoutData) {
  TempDir root;
  ScopedEnv project("BRIVET_PROJECT_ROOT", root.path().string());
  // The metrics file is removed after the tracker exists, so the analytics find a tracker but no
  // file. They answer with three "No token data available" results rather than failing.
  ensure_metrics_tracker();
  fs::remove(root / "brivet/metrics.json");
  const Json insights = get_token_usage_analytics(7)["insights"];
  EXPECT_EQ(insights["cost_savings_opportunity"], (Json{{"error", "No token data available"}}));
  EXPECT_EQ(insights["provider_recommendations"], Json::array({"No token data available for analysis"}));
  EXPECT_EQ(insights["gap_analysis_summary"], (Json{{"error", "No token data available"}}));
}

TEST(MetricsEndpoints, SyncNeedsTrackerFirestoreAndAWellFormedBody) {
  TempDir root;
  ScopedEnv project("BRIVET_PROJECT_ROOT", root.path().string());
  // Turns the sync call's outcome into an HTTP status: 200 when it returns, or the status an
  // HttpError carries. Any other exception escapes and fails the test.
  const auto status_of = [](const Json& body) {
    try {
      sync_metrics_from_client(body);
      return 200;
    } catch (const HttpError& e) {
      return e.status();
    }
  };
  EXPECT_EQ(status_of(Json::object()), 500);  // no tracker yet
  ensure_metrics_tracker();
  // An empty body gets 500 here but no_data once Firestore exists (SyncMergeRules), so the
  // Firestore check comes before the empty-body answer.
  EXPECT_EQ(status_of(Json::object()), 500);  // no Firestore on this server
  // Malformed bodies get 422 even without Firestore, so shape checks run first. The cases are a
  // non-object lifetime, a fractional query_types count, a numeric user id and a day whose value
  // is not an object.
  EXPECT_EQ(status_of({{"lifetime", "many"}}), 422);
  EXPECT_EQ(status_of({{"query_types", {{"search", 1.5}}}}), 422);
  EXPECT_EQ(status_of({{"anonymous_user_id", 7}}), 422);
  EXPECT_EQ(status_of({{"daily", {{"2026-12-14", 3}}}}), 422);
}

TEST(MetricsEndpoints, MetricsReloadAtMostEveryThirtySeconds) {
  TempDir root;
  ScopedEnv project("BRIVET_PROJECT_ROOT", root.path().string());
  init_global_metrics_tracker();
  // One query is counted by the global tracker and one by a second tracker on the same root.
  // get_metrics still reports 1 because the global tracker does not reload its document within the
  // thirty-second interval.
  global_metrics_tracker()->track_query("SMART_CONTEXT", "q", 2700);
  // Another process counts a query: not seen until the next reload.
  MetricsTracker other(root.path());
  other.track_query("SMART_CONTEXT", "q", 2700);
  EXPECT_EQ(get_metrics()["lifetime"]["total_queries"], 1);
}

Json read_document() {
  // Reads the merged document back through the global tracker's own Firestore handle; value()
  // assumes the document exists.
  return global_metrics_tracker()->firebase_db()->get_document("brivet_metrics", "current").value();
}

TEST(MetricsFirestore, SyncMergeRules) {
  // The fake Firestore project is set up before the global tracker is initialised, so the tracker
  // finds it.
  testing::FirestoreProject env;
  init_global_metrics_tracker();
  // An empty push is answered no_data and writes nothing, as the still-null stored document shows.
  EXPECT_EQ(sync_metrics_from_client(Json::object()), (Json{{"status", "no_data"}, {"message", "No metrics data provided"}}));
  EXPECT_TRUE(env.firestore.stored("brivet_metrics/current").is_null());  // untouched

  const Json push = {{"anonymous_user_id", "anon_1"},
                     {"lifetime", {{"total_queries", 5}, {"tokens_saved", 1.5}}},
                     {"query_types", {{"search", 2}}},
                     {"daily", {{"2026-12-14", {{"total_queries", 3}, {"query_types", {{"search", 2}}}}}}},
                     {"performance", {{"cache_hit_rate", 0.5}}}};
  const Json first = sync_metrics_from_client(push);
  EXPECT_EQ(first["status"], "synced");
  EXPECT_EQ(first["message"], "Metrics successfully synced to Firebase");
  // The second push repeats the first, replaces one day's query_types and adds a day. Lifetime
  // counters add (5 + 5 = 10, 1.5 + 1.5 = 3.0), top-level query_types add (2 + 2 = 4) and a day's
  // total_queries add (3 + 3 = 6). A day's query_types is replaced (7, not 9), and an unseen day
  // is stored as sent.
  Json second_push = push;
  second_push["daily"]["2026-12-14"]["query_types"] = {{"search", 7}};
  second_push["daily"]["2026-12-15"] = {{"total_queries", 1}};
  sync_metrics_from_client(second_push);

  const Json doc = read_document();
  EXPECT_EQ(doc["lifetime"]["total_queries"], 10);
  EXPECT_DOUBLE_EQ(doc["lifetime"]["tokens_saved"].get<double>(), 3.0);
  EXPECT_EQ(doc["query_types"]["search"], 4);                           // top level adds
  EXPECT_EQ(doc["daily"]["2026-12-14"]["total_queries"], 6);
  EXPECT_EQ(doc["daily"]["2026-12-14"]["query_types"]["search"], 7);    // a day's map is overlaid
  EXPECT_EQ(doc["daily"]["2026-12-15"], (Json{{"total_queries", 1}}));  // a new day as sent
  EXPECT_EQ(doc["last_sync_source"], "client_push");
  // performance is equal in both pushes, so this shows only that the last value sent is stored.
  EXPECT_EQ(doc["performance"], (Json{{"cache_hit_rate", 0.5}}));
}

}  // namespace
}  // namespace brivet
