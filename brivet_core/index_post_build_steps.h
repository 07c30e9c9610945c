// The steps every index build runs after writing the index file (summaries,
// self-description). Each component that adds a step lists it here, in the
// order the steps must run.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "brivet_core/codebase_indexer.h"

namespace brivet {

std::vector<std::pair<std::string, CodebaseIndexer::PostBuildStep>> default_post_build_steps();

}  // namespace brivet
