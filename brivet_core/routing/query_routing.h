// The query road after the pattern stage: the interceptor, the small-model
// router, learning the decision back into the pattern engine, acting on it
// (an action, or an answer assembled from the code index), token usage,
// the routing test log and the query's metrics.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brivet_core/index/file_record.h"
#include "util/json_io.h"

namespace brivet {

class CodebaseIndexer;
class MiniRAG;

// What the routing stage needs of the query in progress.
struct RoutedQuery {
  std::string instruction;       // trimmed
  Json gemma_settings;           // the request's copy of local_engine.gemma
  CodebaseIndexer* indexer = nullptr;
  // File records of the index the query was refreshed to (nullopt: none).
  std::optional<FileRecords> index_files;
  std::shared_ptr<MiniRAG> engine;  // null when the pattern stage made none
  double start = 0.0;
  std::string trace_id;
  // The request's budget in tokens for an answer's text (0: none).
  std::size_t max_tokens = 0;
};

// Completes `reply` (the reply record of the pattern stage).
void route_query(const RoutedQuery& query, Json& reply);

// The answer assembled from the index's file records (nullopt: no index)
// for a question: {response, context_files}. Never throws.
Json smart_context_answer(const std::optional<FileRecords>& index_files, const std::string& instruction);

// The placeholder answer stored for routed questions without an action; a
// learned entry holding it is answered from the index instead.
inline constexpr const char* kSmartContextPlaceholder = "SMART_CONTEXT query";


}  // namespace brivet
