// The server work of one dashboard refresh: the five requests the page makes
// every few seconds, on a generated project of 10,000 source files with a
// month of metrics, token usage entries, learned patterns and references.
//   dashboard_bench [files] [refreshes]
// Prints the median and 90th percentile of a whole refresh, timed at the
// handlers (the server's own work) and over HTTP on loopback (one
// keep-alive connection, requests one after another), and each endpoint's
// median. The project lives in a temporary directory, removed at the end.
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "brivet_core/metrics/global_metrics_tracker.h"
#include "brivet_core/metrics/metrics_tracker.h"
#include "brivet_core/server/api_server.h"
#include "brivet_core/server/context_endpoints.h"
#include "brivet_core/server/dashboard_endpoints.h"
#include "brivet_core/server/learned_patterns_endpoints.h"
#include "brivet_core/server/server_metrics.h"
#include "brivet_core/context/code_manager.h"
#include "brivet_core/index/index_refresh.h"
#include "util/json_io.h"
#include "util/time_format.h"

namespace {
namespace fs = std::filesystem;
using brivet::Json;
using Clock = std::chrono::steady_clock;

// Elapsed milliseconds on the steady clock, which wall-clock changes do not affect.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Takes a copy, so the caller's samples keep their order. The index is p times the count, capped
// at the last element: with 200 samples, 0.9 picks the 181st smallest and 0.5 the 101st. The
// vector must not be empty.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Creates the parent folders first. The stream is a temporary, flushed and closed at the end of
// the statement.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Source files in 100 packages; every tenth is JavaScript.
void make_sources(const fs::path& root, int files) {
  // i % 100 spreads the files evenly: 10,000 files give 100 per package. The 1,000 whose index
  // ends in 9 are JavaScript; the rest are Python with a docstring, a function and a class each.
  for (int i = 0; i < files; ++i) {
    const fs::path dir = root / ("pkg" + std::to_string(i % 100));
    if (i % 10 == 9) {
      write(dir / ("mod" + std::to_string(i) + ".js"),
            "export function render" + std::to_string(i) + "(x) {\n  return x + 1;\n}\n");
    } else {
      write(dir / ("mod" + std::to_string(i) + ".py"),
            "\"\"\"Module " + std::to_string(i) + ".\"\"\"\n\n\ndef load_" + std::to_string(i) +
                "(path):\n    return path\n\n\nclass Handler" + std::to_string(i) +
                ":\n    def run(self):\n        return 1\n");
    }
  }
}

// A month of daily buckets, 300 token usage entries, 300 learned patterns
// (a third in quarantine).
void make_data(const fs::path& root) {
  // All times are relative to now, so the 30-day and 7-day windows requested below overlap the
  // generated data.
  const double now = brivet::timefmt::now_epoch();
  Json daily = Json::object();
  // Thirty buckets keyed by local date, from today back to 29 days ago.
  for (int back = 0; back < 30; ++back) {
    daily[brivet::timefmt::local_date_days_ago(back)] = {
        {"total_queries", 40}, {"mini_rag_hits", 20}, {"smart_context_hits", 10}, {"fallback_to_llm", 5},
        {"tokens_saved", 24000}, {"total_response_time_ms", 4000}, {"query_types", {{"search", 20}, {"general", 20}}},
        {"outcomes", {{"MINI_RAG_ANSWER", 15}, {"MINI_RAG_CTA", 5}, {"SMART_CONTEXT", 10}, {"CTA_DIRECT", 5},
                      {"EXTERNAL_ESCALATION", 5}}}};
  }
  Json entries = Json::array();
  // One entry per hour going back, 300 hours in all, alternating between two models. The newest
  // 168 fall within seven days of now.
  for (int i = 0; i < 300; ++i) {
    entries.push_back({{"timestamp", brivet::timefmt::local_iso(now - 3600.0 * i)}, {"trace_id", "t"},
                       {"generation_id", "g"}, {"provider_name", "OpenRouter"},
                       {"model", i % 2 ? "google/gemma-3-4b-it" : "qwen/qwen-2.5-72b-instruct"}, {"tokens_prompt", 120},
                       {"tokens_completion", 30}, {"native_tokens_prompt", 118}, {"native_tokens_completion", 25},
                       {"completion_gap", 5}, {"total_tokens", 150}, {"total_native_tokens", 143},
                       {"optimization_verified", true}, {"actual_cost", 0.0002}, {"cost_saved", 0}});
  }
  const Json metrics = {
      {"created_at", "2026-01-01T00:00:00"}, {"last_updated", "2026-01-01T00:00:00"}, {"sessions", Json::array()},
      {"lifetime", {{"total_queries", 1200}, {"mini_rag_hits", 600}, {"smart_context_hits", 300},
                    {"fallback_to_llm", 150}, {"total_tokens_estimated", 740000}, {"tokens_saved", 720000}}},
      {"daily", daily}, {"weekly", Json::object()}, {"query_types", {{"search", 600}, {"general", 600}}},
      {"performance", {{"avg_response_time_ms", 100.0}, {"cache_hit_rate", 0.75}, {"token_savings_rate", 0.97}}},
      {"token_usage",
       {{"last_updated", "2026-01-01T00:00:00"},
        {"providers", {{"OpenRouter", {{"total_calls", 300}, {"total_tokens", 45000}, {"models",
                                         {{"google/gemma-3-4b-it", {{"calls", 150}, {"tokens", 22500}}},
                                          {"qwen/qwen-2.5-72b-instruct", {{"calls", 150}, {"tokens", 22500}}}}}}}}},
        {"daily_usage", Json::object()}, {"models", Json::object()},
        {"total_tokens", {{"prompt_tokens", 36000}, {"completion_tokens", 9000}, {"total_completion_gap", 1500}}},
        {"performance", Json::object()}, {"entries", entries}}}};
  brivet::write_json_file(root / "brivet/metrics.json", metrics);

  Json store = Json::object();
  // Indices divisible by 3 are quarantined, 100 of the 300.
  for (int i = 0; i < 300; ++i) {
    store["learned_" + std::to_string(i)] = {
        {"pattern", {{"type", "keywords"}, {"any", {"rotate", "keys", std::to_string(i)}}, {"all", {"rotate", "keys"}}}},
        {"answer", "Run the rotation script number " + std::to_string(i) + " from the tools folder."},
        {"cta", nullptr},
        {"meta", {{"source", "gemma_decision_learning"}, {"original_query", "how do we rotate keys " + std::to_string(i)},
                  {"ts", now - 60.0 * i}}},
        {"status", i % 3 ? "active" : "quarantine"}};
  }
  brivet::write_json_file(root / "data/mini_rag_store.json", store);
}

// A request path for the HTTP client, paired with the handler that serves it, which is called
// directly for the in-process timings.
struct Endpoint {
  const char* path;
  std::function<Json()> handler;
};

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number; the defaults are 10,000 files and 200 refreshes.
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int refreshes = argc > 2 ? std::atoi(argv[2]) : 200;
  char root_template[] = "/tmp/brivet-dashboard-bench-XXXXXX";
  // mkdtemp creates the folder and replaces the XXXXXX in place with a unique suffix.
  const fs::path root = ::mkdtemp(root_template);
  int status = 0;
  try {
    // The data is generated first. HOME and BRIVET_PROJECT_ROOT then point into the temporary
    // folder, so user-level and project files come from the generated project.
    make_sources(root, files);
    make_data(root);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("BRIVET_PROJECT_ROOT", root.c_str(), 1);
    // Removed so that no service address, key or credential from the caller's environment reaches
    // the code under test.
    for (const char* name : {"OPENROUTER_API_KEY", "BRIVET_API_URL", "FIREBASE_CREDENTIALS", "BRIVET_API_TOKEN"}) {
      ::unsetenv(name);
    }
    // Relative paths resolve inside the project from here on; the folder is left again before it
    // is removed at the end.
    fs::current_path(root);
    brivet::init_context_manager();
    brivet::init_global_metrics_tracker();
    const auto manager = brivet::context_manager();
    // Fifty stored items, half of each kind. Item i is resolved i % 5 times, so the reference
    // counts run from 0 to 4.
    for (int i = 0; i < 50; ++i) {
      manager->store_context(i % 2 ? "notes" : "file", "item" + std::to_string(i), "1", Json{{"n", i}});
      for (int k = 0; k < i % 5; ++k) manager->resolve_reference("REF:" + std::string(i % 2 ? "notes" : "file") + ":item" + std::to_string(i) + ":1");
    }

    const std::vector<Endpoint> endpoints = {
        {"/api/dashboard/metrics?days=30", [] { return brivet::dashboard_metrics(30); }},
        {"/token-analytics?days=7", [] { return brivet::get_token_usage_analytics(7); }},
        {"/api/dashboard/index", [] { return brivet::dashboard_index(); }},
        {"/api/learned-patterns", [] { return brivet::learned_patterns_endpoint(); }},
        {"/api/dashboard/references", [] { return brivet::dashboard_references(); }},
    };

    // bind(0) lets the system pick a free port and returns it for the client. listen blocks, so it
    // runs on its own thread.
    brivet::ApiServer server(brivet::ServerSettings{});
    const int port = server.bind(0);
    std::thread serving([&] { server.listen(); });
    httplib::Client client("127.0.0.1", port);
    // With one keep-alive connection, only the first request pays for connection setup.
    client.set_keep_alive(true);

    // The first look builds the index (not counted).
    auto t0 = Clock::now();
    // This build is timed and printed on its own and kept out of the samples, so the refreshes
    // measure the steady state.
    const Json index = brivet::dashboard_index();
    std::printf("project: %d files (%s indexed), first index build %.0f ms\n", files,
                index["files"].dump().c_str(), ms_since(t0));

    std::vector<double> handler_total, http_total;
    std::vector<std::vector<double>> handler_each(endpoints.size()), http_each(endpoints.size());
    for (int r = 0; r < refreshes; ++r) {
      double sum = 0;
      for (std::size_t e = 0; e < endpoints.size(); ++e) {
        t0 = Clock::now();
        const Json body = endpoints[e].handler();
        // Serializing is timed with the handler because every real reply pays for it.
        const std::string text = body.dump();  // the reply is written as text too
        const double ms = ms_since(t0);
        handler_each[e].push_back(ms);
        sum += ms;
      }
      handler_total.push_back(sum);
      sum = 0;
      // The same five requests over loopback, one after another, adding HTTP parsing and transfer
      // to the handler work.
      for (std::size_t e = 0; e < endpoints.size(); ++e) {
        t0 = Clock::now();
        const auto res = client.Get(endpoints[e].path);
        const double ms = ms_since(t0);
        // A failed or non-200 request aborts the run instead of skewing the numbers.
        if (!res || res->status != 200) throw std::runtime_error(std::string("request failed: ") + endpoints[e].path);
        http_each[e].push_back(ms);
        sum += ms;
      }
      http_total.push_back(sum);
    }
    // A refresh right after a query: the metrics file changed, so the token
    // usage window is read again from it.
    std::vector<double> after_query;
    std::vector<std::vector<double>> after_each(endpoints.size());
    // At least 10 rounds, else a quarter of the refreshes: 200 refreshes give 50. Each round
    // records a query first, so the metrics file has changed before the handlers run.
    for (int r = 0; r < std::max(10, refreshes / 4); ++r) {
      brivet::ensure_metrics_tracker()->track_query("MINI_RAG_ANSWER", "what is brivet", 605, 3);
      double sum = 0;
      for (std::size_t e = 0; e < endpoints.size(); ++e) {
        t0 = Clock::now();
        const std::string text = endpoints[e].handler().dump();
        const double ms = ms_since(t0);
        after_each[e].push_back(ms);
        sum += ms;
      }
      after_query.push_back(sum);
    }
    std::printf("one refresh (%zu requests), %d refreshes:\n", endpoints.size(), refreshes);
    std::printf("  handlers: median %.3f ms, p90 %.3f ms\n", percentile(handler_total, 0.5), percentile(handler_total, 0.9));
    std::printf("  over HTTP: median %.3f ms, p90 %.3f ms\n", percentile(http_total, 0.5), percentile(http_total, 0.9));
    std::printf("  handlers, right after a query: median %.3f ms, p90 %.3f ms\n", percentile(after_query, 0.5),
                percentile(after_query, 0.9));
    for (std::size_t e = 0; e < endpoints.size(); ++e) {
      std::printf("  %-32s handler %.3f ms, HTTP %.3f ms, handler after a query %.3f ms (medians)\n",
                  endpoints[e].path, percentile(handler_each[e], 0.5), percentile(http_each[e], 0.5),
                  percentile(after_each[e], 0.5));
    }
    // The server is stopped and its thread joined, then pending index writes are awaited, so
    // nothing is still writing into the folder when it is removed.
    server.stop();
    serving.join();
    brivet::IndexRefresher::wait_for_all_writes();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dashboard_bench: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  // The working folder is inside root, so the process leaves it first. The error_code overloads
  // keep cleanup from throwing, and cleanup runs whether or not the run failed.
  fs::current_path("/", ec);
  fs::remove_all(root, ec);
  return status;
}
