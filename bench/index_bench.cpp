// Builds the code index of a directory once (forced) and prints where the
// time went. Usage: index_bench <project root>
#include <cstdio>
#include <exception>

#include "brivet_core/context/index_post_build_steps.h"
#include "brivet_core/index/codebase_indexer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <project root>\n", argv[0]);
    return 2;
  }
  brivet::install_post_build_steps();
  try {
    brivet::CodebaseIndexer indexer(argv[1]);
    const brivet::Json doc = indexer.build_index(true);
    const auto& t = indexer.last_build_timing;
    std::printf("files %zu symbols %zu threads %d\n", doc["total_files"].get<std::size_t>(),
                doc["metadata"]["total_symbols"].get<std::size_t>(), t.threads);
    std::printf("find %.3f s | read %.3f s | parse %.3f s | walk %.3f s (cpu, summed over threads)\n", t.find,
                t.read, t.parse, t.walk);
    std::printf("parallel index %.3f s | assemble %.3f s | write %.3f s | total %.3f s (wall)\n", t.index,
                t.assemble, t.write, t.total);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "index_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
