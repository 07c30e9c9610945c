// Cost of one MiniRAG::match over the shipped patterns plus a full learned
// store (500 active entries: mostly keyword patterns, some regular
// expressions). The interaction log goes to a temporary directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mini_rag/mini_rag.h"
#include "util/json_io.h"

namespace {

namespace fs = std::filesystem;
using brivet::Json;

// Sixty-four words that the generated patterns draw from. None occurs in BM_MatchMiss's question,
// while BM_MatchLearnedHit's question contains several.
const std::vector<std::string> kWords = {
    "deploy",   "staging",  "database", "migration", "schema",    "index",    "cache",     "redis",
    "docker",   "compose",  "kubernetes", "helm",    "pipeline",  "build",    "release",   "version",
    "branch",   "merge",    "rebase",   "commit",    "lint",      "format",   "coverage",  "benchmark",
    "profile",  "memory",   "leak",     "thread",    "async",     "timeout",  "retry",     "logging",
    "config",   "secret",   "token",    "auth",      "login",     "session",  "cookie",    "endpoint",
    "route",    "handler",  "middleware", "query",   "parser",    "scanner",  "symbol",    "function",
    "class",    "module",   "package",  "dependency", "upgrade",  "python",   "golang",    "typescript",
    "frontend", "backend",  "webhook",  "queue",     "worker",    "cron",     "email",     "upload",
};

// A temporary directory holding the learned store and the interaction log.
struct Fixture {
  fs::path dir;
  std::unique_ptr<brivet::MiniRAG> rag;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "brivet-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in tmpl in place and returns it; dir copies the result.
    dir = ::mkdtemp(tmpl.data());

    // A fixed seed makes the 500 entries the same on every run.
    std::mt19937 rng(42);
    auto word = [&] { return kWords[rng() % kWords.size()]; };
    Json store = Json::object();
    for (int i = 0; i < 500; ++i) {
      Json pattern = Json::object();
      // Every tenth entry (i = 9, 19, ...) is a regular expression, 50 in all, shaped like
      // \b(a|b)\b.{0,20}\bcs?\b with three drawn words.
      if (i % 10 == 9) {
        pattern["type"] = "regex";
        pattern["patterns"] = {"\\b(" + word() + "|" + word() + ")\\b.{0,20}\\b" + word() + "s?\\b"};
      } else {
        Json any = Json::array();
        // Keyword entries list three to six drawn words, possibly repeated, and require the first
        // two of them.
        const int n = 3 + static_cast<int>(rng() % 4);
        for (int k = 0; k < n; ++k) any.push_back(word());
        pattern["any"] = any;
        pattern["all"] = {any[0], any[1]};
        pattern["confidence"] = 0.7;
      }
      // Keys are distinct for each i, since i stays below 1000 and both numbers in the key grow
      // with it.
      store["learned_" + std::to_string(1700000000 + i) + "_" + std::to_string(i % 1000)] = {
          {"pattern", pattern},
          {"answer", "Learned answer number " + std::to_string(i) + " with a few words of text."},
          {"cta", nullptr},
          {"meta", {{"ts", 1700000000.0 + i}, {"source", "bench"}, {"original_query", "query " + std::to_string(i)}}},
          {"status", "active"}};
    }
    // The store file is written before MiniRAG is built from its path.
    brivet::write_json_file(dir / "store.json", store);
    rag = std::make_unique<brivet::MiniRAG>(
        Json{{"store_path", (dir / "store.json").string()}, {"log_path", (dir / "mini_rag.log").string()}});
  }
  ~Fixture() {
    // The MiniRAG goes first, so it is destroyed while its files still exist. The error_code form
    // keeps a failed removal from throwing in a destructor.
    rag.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  // Built once, on the first benchmark's first call before its timed loop, and shared by all three
  // benchmarks.
  static Fixture f;
  return f;
}

void BM_MatchMiss(benchmark::State& state) {
  auto& rag = *fixture().rag;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rag.match("how does the payment service talk to the ledger api?"));
  }
  // The sum of rag.patterns and rag.store sizes, set once after the timed loop.
  state.counters["patterns"] = static_cast<double>(rag.patterns.size() + rag.store.size());
}
BENCHMARK(BM_MatchMiss)->Unit(benchmark::kMicrosecond);

void BM_MatchLearnedHit(benchmark::State& state) {
  auto& rag = *fixture().rag;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rag.match("why does the docker build of the backend worker time out on redis?"));
  }
}
BENCHMARK(BM_MatchLearnedHit)->Unit(benchmark::kMicrosecond);

void BM_MatchShippedCta(benchmark::State& state) {
  auto& rag = *fixture().rag;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rag.match("can you run the tests please?"));
  }
}
BENCHMARK(BM_MatchShippedCta)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
