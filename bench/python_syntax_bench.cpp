// Throughput of the Python syntax layer alone: every .py file of a tree is
// loaded into memory once, then parse_module runs over all of them.
// The tree is BRIVET_PY_BENCH_DIR, else /usr/lib/python3.11.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "brivet_core/index/python_syntax.h"

namespace {

namespace fs = std::filesystem;

// Reads every .py file under the tree once, on first call, so file reading stays out of the
// timing. An empty BRIVET_PY_BENCH_DIR falls back to the default, and an iteration error ends the
// walk with the files read so far.
const std::vector<std::string>& sources() {
  static const std::vector<std::string> files = [] {
    const char* env = std::getenv("BRIVET_PY_BENCH_DIR");
    const fs::path root = env != nullptr && *env != '\0' ? env : "/usr/lib/python3.11";
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->path().extension() != ".py") continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      out.push_back(text.str());
    }
    return out;
  }();
  return files;
}

void BM_ParseModule(benchmark::State& state) {
  const auto& files = sources();
  std::size_t bytes = 0;
  for (const auto& f : files) bytes += f.size();
  std::size_t errors = 0;
  for (auto _ : state) {
    // Reset each iteration, so the counter reports the syntax errors of one pass over all files.
    errors = 0;
    for (const auto& f : files) {
      const auto parsed = brivet::python::parse_module(f);
      errors += parsed.syntax_error ? 1 : 0;
      // Keeps the parse result observable, so the call is not optimized away.
      benchmark::DoNotOptimize(parsed.definitions.data());
    }
  }
  // Each iteration counts every file's bytes once.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["syntax_errors"] = static_cast<double>(errors);
}
BENCHMARK(BM_ParseModule)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
