// Bookkeeping around one query: the index refresh before it, the estimate
// of tokens saved by a reply of the pattern stage, and the token metrics
// record put into the reply.
#pragma once

#include <optional>
#include <string_view>

#include "brivet_core/index/file_record.h"
#include "util/json_io.h"

namespace brivet {

// Words of the instruction times 1.3 (truncated), plus 600.
int calculate_minirag_tokens_saved(std::string_view instruction);

class MetricsTracker;
class CodebaseIndexer;

// Brings the project's multi-language index up to date for a query (an
// incremental build; the server's refresher watches the project for changes)
// and returns the file records to search, shared with the refresher (no copy
// per query); after a fallback to the Python-only build, the records of its
// document; nullopt when there is no index. Throws when the project cannot
// be indexed.
std::optional<FileRecords> refresh_query_index(CodebaseIndexer& indexer);

// Tokens a routed reply saves: for CTA_DIRECT and SMART_CONTEXT replies
// that answered, the estimate of answer_savings.h from the files the reply
// cites; 0 otherwise.
long long routed_tokens_saved(const std::string& service, const Json& reply);

// Whether a reply answered its question: a non-empty response that cites
// files, comes from the code index, or is the result of an action that did
// not fail. Escalations and pattern answers are judged by their type.
bool reply_answered(const Json& reply);

// The query type recorded for a reply of `service`: "NO_ANSWER" for an index
// or action reply (SMART_CONTEXT, CTA_DIRECT) that did not answer, else
// `service`.
std::string recorded_query_type(const std::string& service, const Json& reply);

// Meters a reply of `query_type` with the process-wide tracker (track_query
// with the milliseconds since `start_time`) and sets its token_metrics
// record: tokens_prompt, tokens_completion, tokens_saved, response_time,
// query_type. The query is recorded once, under recorded_query_type(), and
// saves nothing when it did not answer. A failure is logged as the warning "{failure_text}: {error}"
// and leaves the reply without token_metrics.
void meter_reply(Json& reply, const std::string& query_type, const std::string& instruction, double start_time,
                 long long tokens_saved, std::string_view failure_text, long long tokens_prompt = 0,
                 long long tokens_completion = 0);

}  // namespace brivet
