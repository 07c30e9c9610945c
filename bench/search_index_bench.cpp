// The search and reference indexes of a tree: building them from the code
// index's records, and answering searches, name lookups and callers. The
// tree comes from BRIVET_BENCH_TREE (bench/search_index_bench.sh copies one
// there); its code index is built once before timing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "util/json_io.h"

#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/index/index_refresh.h"
#include "brivet_core/search/index_lookups.h"
#include "brivet_core/search/references.h"
#include "brivet_core/search/search_index.h"

namespace {
namespace fs = std::filesystem;
using brivet::FileRecords;

const char* kQueries[] = {"parse the command line arguments",
                          "read the response body of an http request",
                          "format a log record message",
                          "decode a json document",
                          "copy a directory tree recursively",
                          "get",
                          "HTTPConnection",
                          "shutil.copytree"};
const char* kNames[] = {"copytree", "getLogger", "HTTPConnection", "get", "__init__"};

fs::path tree() {
  const char* t = std::getenv("BRIVET_BENCH_TREE");
  return t ? fs::path(t) : fs::path();
}

FileRecords& records() {
  static FileRecords r = [] {
    brivet::CodebaseIndexer indexer(tree());
    return brivet::IndexRefresher::for_root(tree())->refresh(indexer, false).records;
  }();
  return r;
}

std::size_t symbols() {
  std::size_t n = 0;
  for (const auto& r : records()) n += r ? r->symbols.size() : 0;
  return n;
}

// The code index's own cold build, as rebuild-index runs it, for comparison.
void BM_CodeIndexBuild(benchmark::State& state) {
  for (auto _ : state) {
    fs::remove_all(tree() / "brivet");
    brivet::CodebaseIndexer indexer(tree());
    brivet::IndexRefresher refresher(tree());
    benchmark::DoNotOptimize(refresher.refresh(indexer, true, /*fill_indexer=*/false).records.size());
  }
}

void BM_SearchIndexBuild(benchmark::State& state) {
  for (auto _ : state) {
    brivet::search::SearchIndex index;
    index.sync(records(), tree());
    state.counters["documents"] = static_cast<double>(index.documents());
    state.counters["MiB"] = static_cast<double>(index.memory_bytes()) / (1 << 20);
  }
}

void BM_ReferenceIndexBuild(benchmark::State& state) {
  for (auto _ : state) {
    brivet::search::ReferenceIndex index;
    benchmark::DoNotOptimize(index.sync(records(), tree()));
  }
}

// One index of the tree, synced once, for the query benchmarks.
template <typename Index>
Index& synced_once() {
  static auto* index = [] {
    auto* i = new Index;
    i->sync(records(), tree());
    return i;
  }();
  return *index;
}

// The tree as the code answers read it; its search index is the one the
// process shares for the tree's root.
brivet::search::CodeBase code() { return {&records(), tree()}; }

brivet::search::SearchIndex& shared_index() { return *brivet::search::synced_search_index(code()); }

void BM_Search(benchmark::State& state) {
  const char* query = kQueries[state.range(0)];
  auto& index = shared_index();
  for (auto _ : state) benchmark::DoNotOptimize(index.search(query));
  state.SetLabel(query);
}

// A definition question's symbol lookup, through the search index's names
// (range 0) and by scanning every symbol (range 1).
void BM_DefinitionLookup(benchmark::State& state) {
  const char* name = kNames[state.range(0)];
  const brivet::CodebaseIndexer::IndexFiles files = records();
  brivet::CodebaseIndexer::NameLookup lookup;
  if (state.range(1) == 0) lookup = brivet::search::index_lookups(code(), /*sync=*/true).names;
  const brivet::Json question = std::string("where is ") + name + " defined";
  for (auto _ : state) benchmark::DoNotOptimize(brivet::CodebaseIndexer::symbol_match_in(files, question, {}, lookup));
  state.SetLabel(std::string(name) + (state.range(1) == 0 ? " (names)" : " (scan)"));
}

void BM_Callers(benchmark::State& state) {
  const char* name = kNames[state.range(0)];
  auto& index = synced_once<brivet::search::ReferenceIndex>();
  for (auto _ : state) benchmark::DoNotOptimize(index.find({name, true, 50}, tree()));
  state.SetLabel(name);
}

BENCHMARK(BM_CodeIndexBuild)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchIndexBuild)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceIndexBuild)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search)->DenseRange(0, std::size(kQueries) - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefinitionLookup)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Callers)->DenseRange(0, std::size(kNames) - 1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (tree().empty()) {
    std::cerr << "set BRIVET_BENCH_TREE to a source tree (see bench/search_index_bench.sh)\n";
    return 2;
  }
  ::setenv("BRIVET_PROJECT_ROOT", tree().c_str(), 1);
  std::fprintf(stderr, "%zu files, %zu symbols\n", records().size(), symbols());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
