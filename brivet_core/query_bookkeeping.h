// Bookkeeping around one query: the index refresh before it, the estimate
// of tokens saved by a reply of the pattern stage, and the token metrics
// record put into the reply.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "util/json_io.h"

namespace brivet {

// Words of the instruction times 1.3 (truncated), plus 600.
int calculate_minirag_tokens_saved(std::string_view instruction);

class MetricsTracker;
class CodebaseIndexer;

// The index a query was refreshed to: its file records, shared with the
// refresher (no copy of a large document per query).
struct QueryIndex {
  std::shared_ptr<const Json> document;  // null while written in the background
  std::vector<std::shared_ptr<const Json>> records;  // empty after a Python-only fallback

  // The file records to search: the records, else the document's "files".
  std::vector<const Json*> files() const;
};

// Brings the project's multi-language index up to date for a query (an
// incremental build; the server's refresher watches the project for changes).
// Throws when the project cannot be indexed.
QueryIndex refresh_query_index(CodebaseIndexer& indexer);

// Meters a pattern-stage reply of `query_type` ("MINI_RAG_CTA" or
// "MINI_RAG_ANSWER") with the tracker and returns its token metrics record:
// tokens_prompt, tokens_completion, tokens_saved, response_time, query_type.
Json record_pattern_reply(MetricsTracker& tracker, const std::string& query_type, const std::string& instruction,
                          double start_time);

// Meters any query: track_query with the elapsed milliseconds, and the token
// metrics record with the given figures.
Json record_query_metrics(MetricsTracker& tracker, const std::string& query_type, const std::string& instruction,
                          double start_time, long long tokens_saved, long long tokens_prompt = 0,
                          long long tokens_completion = 0);

}  // namespace brivet
