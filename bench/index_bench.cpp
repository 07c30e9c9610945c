// Builds the multi-language code index of a directory once (forced, as
// `brivet rebuild-index` does) and prints where the time went.
// Usage: index_bench <project root>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "brivet_core/context/index_post_build_steps.h"
#include "brivet_core/index/built_index.h"
#include "brivet_core/index/codebase_indexer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <project root>\n", argv[0]);
    return 2;
  }
  brivet::install_post_build_steps();
  try {
    // A cold build: nothing of an earlier build is reused.
    std::filesystem::remove(std::filesystem::path(argv[1]) / "brivet" / "scan_cache.json");
    std::filesystem::remove(std::filesystem::path(argv[1]) / "brivet" / "index.json");
    brivet::CodebaseIndexer indexer(argv[1]);
    indexer.update_multi_language_index(true);
    if (!indexer.built_index) throw std::runtime_error("no multi-language index was built");
    const auto& t = indexer.last_build_timing;
    std::printf("files %zu symbols %zu\n", indexer.built_index->files.size(), indexer.built_index->total_symbols);
    std::printf("find %.3f s | scan %.3f s | assemble %.3f s | write %.3f s | post-build steps %.3f s (wall)\n",
                t.find, t.index, t.assemble, t.write, t.post_build);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "index_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
