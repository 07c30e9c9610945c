#include "brivet_core/index_post_build_steps.h"

#include "brivet_core/self_description.h"
#include "brivet_core/smart_context_generator.h"

namespace brivet {

std::vector<std::pair<std::string, CodebaseIndexer::PostBuildStep>> default_post_build_steps() {
  // Summaries first; the self-description is the build's last step.
  return {
      {"smart_context", [](CodebaseIndexer& indexer) { _generate_smart_context(indexer); }},
      {"self_description", [](CodebaseIndexer& indexer) { generate_self_description(indexer); }},
  };
}

}  // namespace brivet
