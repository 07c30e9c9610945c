/*
 * Refreshes the project index before a query, estimates the tokens a pattern-stage reply saves,
 * and meters a query into a token metrics record. refresh_query_index asks the refresher for the
 * indexer's root and wraps its document and records in a QueryIndex, whose files() picks what to
 * search. record_pattern_reply feeds the word-count estimate into record_query_metrics, which
 * reports the query to the tracker and then builds the record it returns.
 */
#include "brivet_core/query_bookkeeping.h"

#include <cmath>

#include "brivet_core/codebase_indexer.h"
#include "brivet_core/index_refresh.h"
#include "brivet_core/metrics_tracker.h"
#include "brivet_core/scanners/scanner_availability.h"
#include "util/text.h"
#include "util/time_format.h"

namespace brivet {

QueryIndex refresh_query_index(CodebaseIndexer& indexer) {
  scanners::report_scanner_availability_once();
  const auto refresher = IndexRefresher::for_root(indexer.repo_path);
  // The refresh is incremental (no forced rebuild), does not fill the indexer and writes in the
  // background, so the returned document can be null while the records are already there.
  refresher->watch();
  auto outcome =
      refresher->refresh(indexer, /*force_rebuild=*/false, /*fill_indexer=*/false, /*write_in_background=*/true);
  return QueryIndex{std::move(outcome.document), std::move(outcome.records)};
}

std::vector<const Json*> QueryIndex::files() const {
  std::vector<const Json*> out;
  // Records win over the document's "files"; with neither, a single null pointer marks "no index",
  // so callers get one null entry rather than an empty vector.
  if (!records.empty()) {
    out.reserve(records.size());
    for (const auto& r : records) out.push_back(r.get());
  } else if (document && document->contains("files") && (*document)["files"].is_array()) {
    for (const Json& f : (*document)["files"]) out.push_back(&f);
  } else {
    out.push_back(nullptr);  // no index
  }
  return out;
}

int calculate_minirag_tokens_saved(std::string_view instruction) {
  const auto words = static_cast<double>(text::split_whitespace(instruction).size());
  // The fractional part is truncated after scaling: 10 words give 13 + 600 = 613.
  const int saved = static_cast<int>(words * 1.3) + 500 + 100;
  return saved < 150 ? 150 : saved;
}

Json record_query_metrics(MetricsTracker& tracker, const std::string& query_type, const std::string& instruction,
                          double start_time, long long tokens_saved, long long tokens_prompt,
                          long long tokens_completion) {
  // start_time and now_epoch are seconds since the epoch; 1.2345 s goes to the tracker as 1234 ms
  // and into the record as 1.23.
  const double elapsed = timefmt::now_epoch() - start_time;
  tracker.track_query(query_type, instruction, tokens_saved, static_cast<long long>(elapsed * 1000));
  Json metrics = Json::object();
  metrics["tokens_prompt"] = tokens_prompt;
  metrics["tokens_completion"] = tokens_completion;
  metrics["tokens_saved"] = tokens_saved;
  metrics["response_time"] = std::round(elapsed * 100.0) / 100.0;
  metrics["query_type"] = query_type;
  return metrics;
}

Json record_pattern_reply(MetricsTracker& tracker, const std::string& query_type, const std::string& instruction,
                          double start_time) {
  // Pattern replies report no prompt or completion tokens, so both stay at their default of 0.
  return record_query_metrics(tracker, query_type, instruction, start_time,
                              calculate_minirag_tokens_saved(instruction));
}

}  // namespace brivet
