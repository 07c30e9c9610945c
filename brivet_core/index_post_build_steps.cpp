#include "brivet_core/index_post_build_steps.h"

namespace brivet {

std::vector<std::pair<std::string, CodebaseIndexer::PostBuildStep>> default_post_build_steps() {
  // None yet: the summaries and self-description components add theirs here.
  return {};
}

}  // namespace brivet
