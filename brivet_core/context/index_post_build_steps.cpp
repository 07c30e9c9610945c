/*
 * Registers the build's two post-build steps with CodebaseIndexer, once per process, so every
 * later index build writes the smart-context summaries and then the self-description.
 */
#include "brivet_core/context/index_post_build_steps.h"

#include <mutex>

#include "brivet_core/context/self_description.h"
#include "brivet_core/context/smart_context_generator.h"
#include "brivet_core/index/codebase_indexer.h"

namespace brivet {

void install_post_build_steps() {
  static std::once_flag once;
  // call_once marks the flag only when the lambda returns; if a registration throws, a later call
  // runs it again.
  std::call_once(once, [] {
    // Summaries first; the self-description is the build's last step.
    CodebaseIndexer::add_post_build_step("smart_context",
                                         [](CodebaseIndexer& indexer) { _generate_smart_context(indexer); });
    CodebaseIndexer::add_post_build_step("self_description",
                                         [](CodebaseIndexer& indexer) { generate_self_description(indexer); });
  });
}

}  // namespace brivet
