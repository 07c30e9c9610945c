// Times the multi-language index build of a directory.
//   refresh_bench full <root>     one cold build (no earlier scans), seconds
//   refresh_bench refresh <root> [.ext]
//                                 refresh with nothing changed and with one
//                                 file changed (a Python file, or one ending
//                                 in .ext), walking the tree and with the
//                                 watcher (medians over several runs)
// The project directory is modified (one file gets a comment line and is
// restored) and its brivet/ data directory is rewritten.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brivet_core/context/index_post_build_steps.h"
#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/index/index_refresh.h"
#include "brivet_core/index/tree_snapshot.h"

namespace {
namespace fs = std::filesystem;
using brivet::CodebaseIndexer;
using brivet::IndexRefresher;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Times one refresh as the server runs it (the index written in the
// background) in milliseconds; `written_ms` gets the time until the
// background write is done.
double timed_refresh(IndexRefresher& refresher, const fs::path& root, std::size_t* scanned = nullptr,
                     double* written_ms = nullptr) {
  CodebaseIndexer indexer(root);
  const auto t0 = Clock::now();
  const auto outcome = refresher.refresh(indexer, false, /*fill_indexer=*/false, /*write_in_background=*/true);
  const double ms = ms_since(t0);
  refresher.wait_for_writes();
  if (written_ms) *written_ms = ms_since(t0);
  if (scanned) *scanned = outcome.files_scanned;
  return ms;
}

// Appends (or removes again) a comment line at the end of a file.
void toggle_edit(const fs::path& file, int round) {
  const bool hash = file.extension() == ".py";
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const std::string marker = hash ? "\n# edited by refresh_bench\n" : "\n// edited by refresh_bench\n";
  if (round % 2 == 0) {
    text += marker;
  } else if (text.size() >= marker.size() && text.compare(text.size() - marker.size(), marker.size(), marker) == 0) {
    text.resize(text.size() - marker.size());
  }
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

fs::path pick_file(const fs::path& root, const std::string& ext) {
  brivet::TreeSnapshot snapshot(root, {"__pycache__", ".git", "node_modules", "venv", "env", "build", "dist"});
  snapshot.walk();
  for (const auto* e : snapshot.entries()) {
    if (e->filename.size() > ext.size() && e->filename.ends_with(ext) && e->size > 2000) return root / e->relative;
  }
  throw std::runtime_error("no " + ext + " file to edit");
}

void refresh_figures(const fs::path& root, bool watch, const std::string& ext) {
  IndexRefresher refresher(root);
  if (watch) refresher.watch();
  std::size_t scanned = 0;
  const double first = timed_refresh(refresher, root, &scanned);
  std::printf("%s: first refresh (warm from disk) %.1f ms, %zu files scanned%s\n", watch ? "watcher" : "stat walk",
              first, scanned, watch && !refresher.watching() ? " (watcher unavailable)" : "");
  std::vector<double> unchanged, changed, written;
  for (int i = 0; i < 9; ++i) unchanged.push_back(timed_refresh(refresher, root));
  const fs::path file = pick_file(root, ext);
  for (int i = 0; i < 6; ++i) {
    toggle_edit(file, i);
    double w = 0;
    changed.push_back(timed_refresh(refresher, root, &scanned, &w));
    written.push_back(w);
  }
  std::printf("%s: nothing changed %.3f ms | one file changed %.1f ms, index and summaries written %.0f ms later "
              "(medians; %s)\n",
              watch ? "watcher" : "stat walk", median(unchanged), median(changed), median(written) - median(changed),
              file.filename().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::string(argv[1]) == "refresh")) {
    std::fprintf(stderr, "usage: %s full|refresh <project root> [.ext]\n", argv[0]);
    return 2;
  }
  brivet::install_post_build_steps();
  const std::string mode = argv[1];
  const fs::path root = argv[2];
  try {
    if (mode == "full") {
      fs::remove(root / "brivet" / "scan_cache.json");
      fs::remove(root / "brivet" / "index.json");
      IndexRefresher refresher(root);
      CodebaseIndexer indexer(root);
      const auto t0 = Clock::now();
      const auto outcome = refresher.refresh(indexer, false, false);
      std::printf("full build %.3f s (finding and scanning %.3f s): %zu files scanned, %zu file records, index %.0f MiB\n",
                  ms_since(t0) / 1000, outcome.scan_seconds, outcome.files_scanned, outcome.index->files.size(),
                  static_cast<double>(fs::file_size(root / "brivet" / "index.json")) / 1048576);
    } else if (mode == "refresh") {
      const std::string ext = argc == 4 ? argv[3] : ".py";
      refresh_figures(root, false, ext);
      refresh_figures(root, true, ext);
    } else {
      std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "refresh_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
