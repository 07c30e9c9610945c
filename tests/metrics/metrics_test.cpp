// Token usage accounting and the metrics tracker: counts, prices, gaps, the
// time window, query categories, the push to the hosted server, the
// per-user settings, and counting from several threads and trackers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "brivet_core/metrics/firestore_client.h"
#include "brivet_core/metrics/metrics_tracker.h"
#include "brivet_core/metrics/global_metrics_tracker.h"
#include "brivet_core/metrics/token_usage_tracker.h"
#include "tests/fake_firestore.h"
#include "tests/test_support.h"
#include "util/log.h"
#include "util/time_format.h"

namespace brivet {
namespace {
namespace fs = std::filesystem;
using testing::damaged_copies;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

Json openrouter_record(bool details = true) {
  Json r = {{"provider", "OpenRouter"},
            {"model", "google/gemma-3-4b-it:free"},
            {"generation_id", "gen-1"},
            {"usage", {{"prompt_tokens", 120}, {"completion_tokens", 30}}},
            {"openrouter_tokens_prompt", 120},
            {"openrouter_tokens_completion", 30}};
  if (details) {
    r["usage_details"] = {{"native_prompt_tokens", 118}, {"native_completion_tokens", 22}};
    r["native_tokens_prompt"] = 118;
    r["native_tokens_completion"] = 22;
  }
  return r;
}

TEST(TokenUsage, OpenRouterCountsAndGap) {
  TempDir root;
  TokenUsageTracker tracker(root.path());
  const Json e = tracker.log_token_usage(openrouter_record(), "abcd1234");
  EXPECT_EQ(e["tokens_prompt"], 120);
  EXPECT_EQ(e["tokens_completion"], 30);
  EXPECT_EQ(e["native_tokens_prompt"], 118);
  EXPECT_EQ(e["native_tokens_completion"], 22);
  EXPECT_EQ(e["completion_gap"], 8);
  EXPECT_EQ(e["total_tokens"], 150);
  EXPECT_EQ(e["total_native_tokens"], 140);
  EXPECT_EQ(e["optimization_verified"], true);
  EXPECT_EQ(e["actual_cost"], 0.0);
  std::vector<std::string> keys;
  for (const auto& [k, _] : e.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "trace_id", "generation_id", "provider_name", "model",
                                            "tokens_prompt", "tokens_completion", "native_tokens_prompt",
                                            "native_tokens_completion", "completion_gap", "total_tokens",
                                            "total_native_tokens", "optimization_verified", "external_model_used",
                                            "context_size", "optimization_result", "model_pricing", "actual_cost",
                                            "cost_saved"}));

  const Json plain = tracker.log_token_usage(openrouter_record(false));
  EXPECT_EQ(plain["completion_gap"], 0);
  EXPECT_EQ(plain["native_tokens_completion"], 30);
  EXPECT_EQ(plain["generation_id"], "gen-1");

  Json negative = openrouter_record();
  negative["native_tokens_completion"] = 40;
  EXPECT_EQ(tracker.log_token_usage(negative)["completion_gap"], -10);

  const Json section = read_json_file(tracker.metrics_file())["token_usage"];
  EXPECT_EQ(section["total_tokens"]["total_completion_gap"], -2);  // 8 + 0 - 10
  EXPECT_DOUBLE_EQ(section["performance"]["completion_gap_rate"].get<double>(), 2.0 / 3.0);
  EXPECT_EQ(section["providers"]["OpenRouter"]["total_calls"], 3);
  EXPECT_EQ(section["providers"]["OpenRouter"]["models"]["google/gemma-3-4b-it:free"]["calls"], 3);
  EXPECT_DOUBLE_EQ(section["performance"]["provider_efficiency"]["OpenRouter"]["estimated_cost_per_call"].get<double>(),
                   150 * 0.0002);
}

TEST(TokenUsage, PriceLookupAndCosts) {
  const struct {
    const char* model;
    double input, output;
  } cases[] = {
      {"google/gemma-3-4b-it", 0, 0},           {"qwen/qwen-2.5-72b-instruct", 0.002, 0.002},
      {"gpt-4o", 0.03, 0.06},                   {"", 0.03, 0.06},
      {"claude-3-haiku", 0.00025, 0.00125},     {"openai/gpt-4-turbo", 0.01, 0.03},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TokenUsageTracker::_get_model_pricing(c.model), (Json{{"input", c.input}, {"output", c.output}})) << c.model;
  }
  EXPECT_DOUBLE_EQ(TokenUsageTracker::_calculate_actual_cost(100, 10, TokenUsageTracker::_get_model_pricing("qwen/qwen-2.5-72b-instruct")), 0.00022);
  EXPECT_DOUBLE_EQ(TokenUsageTracker::_calculate_cost_saved({{"context_size", 1000}, {"actual_cost", 0.001}}), 0.0045 - 0.001);
  EXPECT_DOUBLE_EQ(TokenUsageTracker::_calculate_cost_saved({{"context_size", 0}}), 0.0);
}

TEST(TokenUsage, OtherProviderWithoutUsageStillCounts) {
  TempDir root;
  TokenUsageTracker tracker(root.path());
  const Json e = tracker.log_token_usage({{"provider", "anthropic"}, {"model", "claude-3-haiku"}});
  EXPECT_EQ(e["total_tokens"], 0);
  EXPECT_EQ(e["completion_gap"], 0);
  EXPECT_EQ(e["actual_cost"], 0.0);
  EXPECT_EQ(e["optimization_verified"], false);
  EXPECT_EQ(e["generation_id"], "unknown");
  const Json section = read_json_file(tracker.metrics_file())["token_usage"];
  EXPECT_EQ(section["daily_usage"][timefmt::local_date(timefmt::now_epoch())]["providers"]["anthropic"]["calls"], 1);
}

TEST(TokenUsage, SummaryWindowAndMissingFile) {
  TempDir root;
  TokenUsageTracker tracker(root.path());
  tracker.log_token_usage(openrouter_record());
  tracker.log_token_usage(openrouter_record());
  // Age the first entry past the 168-hour window.
  Json doc = read_json_file(tracker.metrics_file());
  doc["token_usage"]["entries"][0]["timestamp"] = timefmt::local_iso(timefmt::now_epoch() - 168 * 3600 - 60);
  write_json_file(tracker.metrics_file(), doc);

  const Json s = tracker.get_token_usage_summary(7);
  EXPECT_EQ(s["recent"]["total_calls"], 1);
  EXPECT_EQ(s["recent"]["total_completion_gap"], 8);
  EXPECT_EQ(s["recent"]["providers"]["OpenRouter"], (Json{{"calls", 1}, {"tokens", 150}, {"completion_gap", 8}}));
  EXPECT_EQ(s["lifetime"]["total_completion_gap"], 16);

  fs::remove(tracker.metrics_file());
  EXPECT_EQ(tracker.get_token_usage_summary(7), (Json{{"error", "No metrics file found"}}));
}

// The window is kept between calls: it follows a new entry at once, and an
// entry leaving the window while the file stays as it is.
TEST(TokenUsage, KeptWindowFollowsTheFileAndTheClock) {
  TempDir root;
  TokenUsageTracker tracker(root.path());
  tracker.log_token_usage(openrouter_record());
  Json doc = read_json_file(tracker.metrics_file());
  doc["token_usage"]["entries"][0]["timestamp"] = timefmt::local_iso(timefmt::now_epoch() - 168 * 3600 + 1.5);
  doc["token_usage"]["entries"][0]["completion_gap"] = 0;
  write_json_file(tracker.metrics_file(), doc);

  TokenUsageTracker::Window w = tracker.get_token_usage_window(7);
  EXPECT_EQ(w.summary["recent"]["total_calls"], 1);
  EXPECT_EQ(w.calls_with_gaps, 0);
  EXPECT_FALSE(w.summary["recent"].contains("oldest_ts"));
  tracker.log_token_usage(openrouter_record());
  w = tracker.get_token_usage_window(7);
  EXPECT_EQ(w.summary["recent"]["total_calls"], 2);
  EXPECT_EQ(w.calls_with_gaps, 1);
  EXPECT_EQ(tracker.get_token_usage_summary(30)["recent"]["total_calls"], 2);

  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  w = tracker.get_token_usage_window(7);
  EXPECT_EQ(w.summary["recent"]["total_calls"], 1);
  EXPECT_EQ(w.calls_with_gaps, 1);
}

// Right after its own write the metrics tracker reads the window from memory;
// a file another process wrote since is read again.
TEST(TokenUsage, WindowFromMemoryIsTheFilesWindow) {
  TempDir root;
  MetricsTracker metrics(root.path());
  TokenUsageTracker usage(root.path());
  usage.log_token_usage(openrouter_record());
  usage.log_token_usage(openrouter_record());
  metrics.track_query("MINI_RAG_ANSWER", "what is this", 10, 1);
  const Json from_file = TokenUsageTracker(root.path()).get_token_usage_window(7).summary;
  EXPECT_EQ(from_file["recent"]["total_calls"], 2);
  EXPECT_EQ(metrics.get_token_usage_window(7).summary, from_file);

  usage.log_token_usage(openrouter_record());  // the file changes behind the tracker
  EXPECT_EQ(metrics.get_token_usage_window(7).summary["recent"]["total_calls"], 3);
}

TEST(TokenUsage, DamagedFileIsKeptAsideNeverOverwritten) {
  TempDir root;
  write_file(root / "brivet/metrics.json", "{broken");
  TokenUsageTracker tracker(root.path());
  EXPECT_TRUE(read_json_file(tracker.metrics_file()).contains("token_usage"));
  write_file(tracker.metrics_file(), "{broken too");
  EXPECT_ANY_THROW(tracker.log_token_usage(openrouter_record()));
  EXPECT_FALSE(fs::exists(tracker.metrics_file()));  // nothing written in its place
  EXPECT_EQ(damaged_copies(tracker.metrics_file()), (std::vector<std::string>{"{broken", "{broken too"}));
}

TEST(Metrics, FreshTrackerAndTwoQueries) {
  TempDir root;
  MetricsTracker tracker(root.path());
  const Json file = read_json_file(tracker.metrics_file());
  EXPECT_EQ(file.size(), 1u);  // only the token usage section so far
  const Json summary = tracker.get_metrics_summary();
  EXPECT_EQ(summary["lifetime"]["total_queries"], 0);
  EXPECT_EQ(summary["lifetime"]["mini_rag_hit_rate"], 0.0);
  EXPECT_EQ(summary["query_types"], Json::object());

  tracker.track_query("SMART_CONTEXT", "explain the architecture", 2700, 120);
  tracker.track_query("EXTERNAL_ESCALATION", "", 0, 80);
  const Json doc = tracker.metrics_data();
  const Json& life = doc["lifetime"];
  EXPECT_EQ(life, (Json{{"total_queries", 2}, {"mini_rag_hits", 0}, {"smart_context_hits", 1}, {"fallback_to_llm", 1},
                        {"total_tokens_estimated", 2750}, {"tokens_saved", 2700}}));
  EXPECT_DOUBLE_EQ(doc["performance"]["cache_hit_rate"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(doc["performance"]["token_savings_rate"].get<double>(), 2700.0 / 2750.0);
  EXPECT_DOUBLE_EQ(doc["performance"]["avg_response_time_ms"].get<double>(), 100.0);
  EXPECT_EQ(doc["query_types"], (Json{{"explanation", 1}, {"general", 1}}));
  std::vector<std::string> sections;
  const Json written = read_json_file(tracker.metrics_file());
  for (const auto& [k, _] : written.items()) sections.push_back(k);
  EXPECT_EQ(sections, (std::vector<std::string>{"created_at", "last_updated", "sessions", "lifetime", "daily", "weekly",
                                                "query_types", "performance", "token_usage"}));
  const Json today = tracker.get_daily_report(7);
  ASSERT_EQ(today.size(), 1u);
  EXPECT_EQ(today.begin().value()["total_response_time_ms"], 200);
  EXPECT_TRUE(tracker.get_daily_report(0).empty());

  tracker.track_query("CTA_DIRECT", "x", 10);
  EXPECT_EQ(tracker.metrics_data()["lifetime"]["fallback_to_llm"], 1);
  // Each day also counts its queries by query type.
  EXPECT_EQ(tracker.get_daily_report(1).begin().value()["outcomes"],
            (Json{{"SMART_CONTEXT", 1}, {"EXTERNAL_ESCALATION", 1}, {"CTA_DIRECT", 1}}));
  tracker.reset_metrics();
  EXPECT_EQ(tracker.metrics_data()["lifetime"]["total_queries"], 0);
}

TEST(Metrics, Categories) {
  const struct {
    const char* query;
    const char* category;
  } cases[] = {
      {"where is the class Foo", "search"}, {"the latest news", "testing"},   {"somehow broken", "explanation"},
      {"list all routes", "information"},   {"the Method table", "code_inspection"}, {"", "general"},
      {"run PYTEST now", "testing"},
  };
  for (const auto& c : cases) EXPECT_EQ(MetricsTracker::_categorize_query(c.query), c.category) << c.query;
}

TEST(Metrics, NoCountIsLostBetweenThreadsAndTrackers) {
  TempDir root;
  MetricsTracker first(root.path());
  MetricsTracker second(root.path());  // as another process on the same project would
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) (t % 2 ? first : second).track_query("MINI_RAG_ANSWER", "what", 601, 5);
    });
  }
  for (auto& th : threads) th.join();
  const Json life = read_json_file(first.metrics_file())["lifetime"];
  EXPECT_EQ(life["total_queries"], 40);
  EXPECT_EQ(life["mini_rag_hits"], 40);
  EXPECT_EQ(life["tokens_saved"], 40 * 601);
}

TEST(Metrics, DamagedFileIsKeptAsideAndWhatTheProcessHoldsIsSaved) {
  log::configure();
  TempDir root;
  const fs::path file = root / "brivet/metrics.json";
  {
    MetricsTracker earlier(root.path());
    for (int i = 0; i < 3; ++i) earlier.track_query("MINI_RAG_ANSWER", "what", 10);
  }
  const std::string whole = testing::read_file(file);
  const std::string damaged = whole.substr(0, whole.size() / 2);
  write_file(file, damaged);

  // A new process has nothing to recover from, but keeps the damaged file and says so.
  log::begin_capture();
  MetricsTracker tracker(root.path());
  const std::string captured = log::end_capture();
  EXPECT_EQ(captured.find("Loaded existing metrics data from local file"), std::string::npos) << captured;
  EXPECT_NE(captured.find("ERROR - " + file.string() + " could not be parsed"), std::string::npos) << captured;
  EXPECT_EQ(damaged_copies(file), std::vector<std::string>{damaged});
  tracker.track_query("MINI_RAG_ANSWER", "what", 10);
  tracker.track_query("MINI_RAG_ANSWER", "what", 10);

  // A running process keeps its counts when the file is damaged under it:
  // at the metrics endpoint's reload, a count, and a token usage entry.
  write_file(file, "{\"lifetime\": ");
  tracker._load_metrics();
  EXPECT_EQ(tracker.metrics_data()["lifetime"]["total_queries"], 2);
  tracker.track_query("MINI_RAG_ANSWER", "what", 10);
  EXPECT_EQ(read_json_file(file)["lifetime"]["total_queries"], 3);
  write_file(file, "[]");
  tracker.track_query("MINI_RAG_ANSWER", "what", 10);
  write_file(file, "{\"token_usage\"");
  EXPECT_NO_THROW(tracker.log_token_usage(openrouter_record(), "t1"));
  const Json saved = read_json_file(file);
  EXPECT_EQ(saved["lifetime"]["total_queries"], 4);
  EXPECT_EQ(saved["token_usage"]["entries"].size(), 1u);
  EXPECT_EQ(damaged_copies(file).size(), 4u);
}

TEST(Metrics, TokenUsageFlowsIntoTheDocument) {
  TempDir root;
  MetricsTracker tracker(root.path());
  const Json entry = tracker.log_token_usage(openrouter_record(), "t1");
  EXPECT_EQ(entry["completion_gap"], 8);
  EXPECT_EQ(tracker.metrics_data()["token_usage"]["entries"].size(), 1u);
  tracker.track_query("CTA_DIRECT", "q", 2700);
  EXPECT_EQ(read_json_file(tracker.metrics_file())["token_usage"]["entries"].size(), 1u);
  EXPECT_EQ(tracker.get_token_usage_summary(7)["recent"]["total_calls"], 1);
}

// A stand-in for the hosted server's sync endpoint.
struct SyncServer {
  httplib::Server server;
  std::atomic<int> calls{0};
  std::atomic<int> status{200};
  Json last;
  std::mutex mutex;
  int port = 0;
  std::thread thread;
  SyncServer() {
    server.Post("/api/metrics/sync", [this](const httplib::Request& req, httplib::Response& res) {
      ++calls;
      std::lock_guard lock(mutex);
      last = parse_json(req.body);
      res.status = status;
      res.set_content(R"({"status": "synced"})", "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~SyncServer() {
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

TEST(Metrics, PushThrottleFailuresAndOptIn) {
  TempDir root;
  SyncServer hosted;
  {
    MetricsTracker tracker(root.path());
    tracker.track_query("MINI_RAG_ANSWER", "q", 601);
    EXPECT_EQ(hosted.calls, 0);  // nothing leaves the machine without BRIVET_API_URL
  }
  ScopedEnv url("BRIVET_API_URL", hosted.url() + "/");
  MetricsTracker tracker(root.path());
  tracker.reset_metrics();
  EXPECT_EQ(hosted.calls, 0);  // no queries: nothing to push

  hosted.status = 503;
  tracker.track_query("MINI_RAG_ANSWER", "q", 601);
  EXPECT_EQ(hosted.calls, 1);
  hosted.status = 200;
  tracker.track_query("MINI_RAG_ANSWER", "q", 601);  // the failure left the next save free
  EXPECT_EQ(hosted.calls, 2);
  tracker.track_query("MINI_RAG_ANSWER", "q", 601);  // within a minute of a success
  EXPECT_EQ(hosted.calls, 2);
  std::lock_guard lock(hosted.mutex);
  std::vector<std::string> keys;
  for (const auto& [k, _] : hosted.last.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"anonymous_user_id", "daily", "lifetime", "query_types", "performance",
                                            "token_usage"}));
  EXPECT_EQ(hosted.last["lifetime"]["total_queries"], 2);
  EXPECT_EQ(hosted.last["anonymous_user_id"].get<std::string>().size(), 21u);  // anon_ + 16 hex digits
}

TEST(Metrics, UserIdAndAnalyticsSwitch) {
  TempDir root, home;
  ScopedEnv h("HOME", home.path().string());
  MetricsTracker tracker(root.path());
  const fs::path global = home / ".brivet/config.json";

  write_file(global, R"({"user_id": "", "analytics": {"enabled": false}, "api_keys": {"openrouter": "k"}})");
  const std::string id = tracker._get_anonymous_user_id();
  EXPECT_EQ(id.rfind("anon_", 0), 0u);
  EXPECT_EQ(tracker._get_anonymous_user_id(), id);
  const Json stored = read_json_file(global);
  EXPECT_EQ(stored["user_id"], id);
  EXPECT_EQ(stored["api_keys"]["openrouter"], "k");

  tracker.log_analytics_event({{"query_type", "SMART_CONTEXT"}});
  EXPECT_FALSE(fs::exists(root / "logs/analytics.jsonl"));
  write_file(global, "{unreadable");
  tracker.log_analytics_event({{"query_type", "SMART_CONTEXT"}, {"tokens_saved", 2700}});
  EXPECT_EQ(testing::read_file(global), "{unreadable");  // the user's file is never replaced by a new one
  const std::string line = testing::read_file(root / "logs/analytics.jsonl");
  EXPECT_NE(line.find(R"("query_type": "SMART_CONTEXT", "routing_decision": null, "tokens_saved": 2700, "context_size": 0)"),
            std::string::npos) << line;
}

TEST(Metrics, ExportWritesTheDocument) {
  TempDir root;
  MetricsTracker tracker(root.path());
  tracker.track_query("SMART_CONTEXT", "q", 1);
  const std::string path = tracker.export_metrics();
  EXPECT_EQ(fs::path(path).parent_path(), root.path());
  EXPECT_EQ(read_json_file(path)["lifetime"]["total_queries"], 1);
}

}  // namespace
}  // namespace brivet

namespace brivet {
namespace {

Json read_document() {
  return global_metrics_tracker()->firebase_db()->get_document("brivet_metrics", "current").value();
}

TEST(MetricsFirestore, TrackerReadsAndWritesTheDocument) {
  testing::FirestoreProject env;
  init_global_metrics_tracker();
  auto tracker = global_metrics_tracker();
  ASSERT_NE(tracker->firebase_db(), nullptr);
  tracker->firebase_db()->set_document("brivet_metrics", "current",
                                      {{"query_types", {{"search", 4}}}, {"last_sync_source", "client_push"}});
  tracker->_load_metrics();  // a document without lifetime: initial counters
  EXPECT_EQ(tracker->metrics_data()["lifetime"]["total_queries"], 0);
  EXPECT_EQ(tracker->metrics_data()["query_types"]["search"], 4);

  tracker->track_query("SMART_CONTEXT", "find the parser", 2700, 10);
  const Json doc = read_document();
  EXPECT_EQ(doc["lifetime"]["total_queries"], 1);
  EXPECT_EQ(doc["query_types"]["search"], 5);
  EXPECT_TRUE(doc.contains("token_usage"));
  // The local file and the Firestore document are the same document after a
  // save, the hosted server's marker included.
  EXPECT_EQ(read_json_file(env.root / "brivet/metrics.json"), doc);
  EXPECT_EQ(doc["last_sync_source"], "client_push");
}

}  // namespace
}  // namespace brivet
