#include "brivet_core/routing/query_bookkeeping.h"

#include <fmt/core.h>

#include <cmath>

#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/index/index_refresh.h"
#include "brivet_core/metrics/metrics_tracker.h"
#include "brivet_core/index/scanners/scanner_availability.h"
#include "brivet_core/metrics/global_metrics_tracker.h"
#include "brivet_core/search/index_follower.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time_format.h"

namespace brivet {
namespace {

const log::Logger kLog("brivet_core.api_server");

}  // namespace

std::optional<FileRecords> refresh_query_index(CodebaseIndexer& indexer) {
  scanners::report_scanner_availability_once();
  const auto refresher = IndexRefresher::for_root(indexer.repo_path);
  refresher->watch();
  auto outcome =
      refresher->refresh(indexer, /*force_rebuild=*/false, /*fill_indexer=*/false, /*write_in_background=*/true);
  if (!outcome.records.empty()) {
    // The search and reference indexes follow every refresh, in the background.
    search::IndexFollower::follow(indexer.repo_path, outcome.records);
    return std::move(outcome.records);
  }
  return outcome.document ? CodebaseIndexer::file_records(*outcome.document) : std::nullopt;
}

int calculate_minirag_tokens_saved(std::string_view instruction) {
  const auto words = static_cast<double>(text::split_whitespace(instruction).size());
  const int saved = static_cast<int>(words * 1.3) + 500 + 100;
  return saved < 150 ? 150 : saved;
}

void meter_reply(Json& reply, const std::string& query_type, const std::string& instruction, double start_time,
                 long long tokens_saved, std::string_view failure_text, long long tokens_prompt,
                 long long tokens_completion) {
  try {
    const auto tracker = ensure_metrics_tracker();
    const double elapsed = timefmt::now_epoch() - start_time;
    tracker->track_query(query_type, instruction, tokens_saved, static_cast<long long>(elapsed * 1000));
    Json metrics = Json::object();
    metrics["tokens_prompt"] = tokens_prompt;
    metrics["tokens_completion"] = tokens_completion;
    metrics["tokens_saved"] = tokens_saved;
    metrics["response_time"] = std::round(elapsed * 100.0) / 100.0;
    metrics["query_type"] = query_type;
    reply["token_metrics"] = std::move(metrics);
  } catch (const std::exception& e) {
    kLog.warning(fmt::format("{}: {}", failure_text, e.what()));
  }
}

}  // namespace brivet
