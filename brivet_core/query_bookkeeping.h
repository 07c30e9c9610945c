// Bookkeeping around one query: the index refresh before it, the estimate
// of tokens saved by a reply of the pattern stage, and the token metrics
// record put into the reply.
#pragma once

#include <memory>
#include <string_view>

#include "util/json_io.h"

namespace brivet {

// Words of the instruction times 1.3 (truncated), plus 600.
int calculate_minirag_tokens_saved(std::string_view instruction);

class MetricsTracker;
class CodebaseIndexer;

// Brings the project's multi-language index up to date for a query (an
// incremental build; the server's refresher watches the project for changes)
// and returns the current document. Throws when the project cannot be indexed.
std::shared_ptr<const Json> refresh_query_index(CodebaseIndexer& indexer);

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
