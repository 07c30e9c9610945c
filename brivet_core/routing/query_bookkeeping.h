// Bookkeeping around one query: the index refresh before it, the estimate
// of tokens saved by a reply of the pattern stage, and the token metrics
// record put into the reply.
#pragma once

#include <memory>
#include <optional>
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
  std::shared_ptr<const Json> document;  // the Python-only fallback's document, else null
  // The records as Json (made once per record and kept while the record is
  // current); empty after a Python-only fallback.
  std::vector<std::shared_ptr<const Json>> records;

  // The file records to search: the records, else the document's "files";
  // nullopt when there is no index.
  std::optional<std::vector<const Json*>> files() const;
};

// Brings the project's multi-language index up to date for a query (an
// incremental build; the server's refresher watches the project for changes).
// Throws when the project cannot be indexed.
QueryIndex refresh_query_index(CodebaseIndexer& indexer);

// Meters a reply of `query_type` with the process-wide tracker (track_query
// with the milliseconds since `start_time`) and sets its token_metrics
// record: tokens_prompt, tokens_completion, tokens_saved, response_time,
// query_type. A failure is logged as the warning "{failure_text}: {error}"
// and leaves the reply without token_metrics.
void meter_reply(Json& reply, const std::string& query_type, const std::string& instruction, double start_time,
                 long long tokens_saved, std::string_view failure_text, long long tokens_prompt = 0,
                 long long tokens_completion = 0);

}  // namespace brivet
