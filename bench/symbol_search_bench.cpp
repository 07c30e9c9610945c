// search_symbols over a large tree, two ways: answered from the code index
// (brivet/index.json) and, with the index moved away, by rg. The tree comes
// from BRIVET_BENCH_TREE (bench/symbol_search_bench.sh copies the Python
// standard library there); the index is built once before timing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/actions/ctas.h"

namespace {
namespace fs = std::filesystem;

const char* kSymbols[] = {"parse_args", "HTTPConnection", "decode", "Processing", "-v"};

fs::path tree() {
  const char* t = std::getenv("BRIVET_BENCH_TREE");
  return t ? fs::path(t) : fs::path();
}

void BM_SearchFromIndex(benchmark::State& state) {
  const char* symbol = kSymbols[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(brivet::search_symbols(symbol));
  state.SetLabel(symbol);
}

void BM_SearchWithRg(benchmark::State& state) {
  const fs::path index = tree() / "brivet/index.json";
  const fs::path aside = tree() / "brivet/index.json.aside";
  fs::rename(index, aside);
  const char* symbol = kSymbols[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(brivet::search_symbols(symbol));
  fs::rename(aside, index);
  state.SetLabel(symbol);
}

BENCHMARK(BM_SearchFromIndex)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchWithRg)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (tree().empty()) {
    std::cerr << "set BRIVET_BENCH_TREE to a source tree (see bench/symbol_search_bench.sh)\n";
    return 2;
  }
  ::setenv("BRIVET_PROJECT_ROOT", tree().c_str(), 1);
  brivet::CodebaseIndexer(tree()).build_index(true);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
