// The command line's set-up of the process-wide interceptor: a pattern
// engine with the built-in actions, and the local model as the decision
// engine's adapter when one can be created.
#pragma once

#include <memory>

#include "util/json_io.h"

namespace brivet {

class MiniRAG;
class MiniRAGInterceptor;

// A pattern engine from the mini_rag settings, with the built-in actions.
std::shared_ptr<MiniRAG> cli_pattern_engine(const Json& mini_rag_settings);

// get_interceptor() over `engine`, the whole configuration document and a
// local model adapter for `gemma_settings`. When the adapter cannot be
// created, `report_adapter_failure` prints why; otherwise it is ignored.
std::shared_ptr<MiniRAGInterceptor> cli_interceptor(std::shared_ptr<MiniRAG> engine, const Json& gemma_settings,
                                                    bool report_adapter_failure);

}  // namespace brivet
