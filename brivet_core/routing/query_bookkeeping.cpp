/*
 * Handles the bookkeeping around one routed query: refreshing the index, judging whether a reply
 * answered, estimating what it saved and metering it. refresh_query_index refreshes through the
 * root's refresher and hands new records to the search follower. reply_answered decides both
 * recorded_query_type and routed_tokens_saved, so an unanswered SMART_CONTEXT or CTA_DIRECT reply
 * is recorded as NO_ANSWER and saves nothing. meter_reply brings these together with the
 * process-wide tracker and writes token_metrics into the reply.
 */
#include "brivet_core/routing/query_bookkeeping.h"

#include <fmt/core.h>

#include <cmath>

#include "brivet_core/actions/ctas.h"
#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/index/index_refresh.h"
#include "brivet_core/metrics/metrics_tracker.h"
#include "brivet_core/index/scanners/scanner_availability.h"
#include "brivet_core/metrics/global_metrics_tracker.h"
#include "brivet_core/search/index_follower.h"
#include "brivet_core/routing/answer_savings.h"
#include "util/log.h"
#include "util/paths.h"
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
  // Non-empty records are returned as they are; otherwise records are derived from the document,
  // and with a null document (still being written in the background) the result is nullopt.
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

long long routed_tokens_saved(const std::string& service, const Json& reply) {
  // Only these two services count citations; every other service saves 0 here.
  if (service != "CTA_DIRECT" && service != "SMART_CONTEXT") return 0;
  if (!reply_answered(reply)) return 0;
  return tokens_saved_by_reply(reply, paths::project_root());
}

bool reply_answered(const Json& reply) {
  if (!reply.is_object()) return false;
  const auto response = reply.find("response");
  // A missing, non-string or whitespace-only response never counts as an answer, whatever else the
  // reply holds.
  if (response == reply.end() || !response->is_string() || text::trim(response->get<std::string>()).empty()) {
    return false;
  }
  const auto files = reply.find("context_files");
  // Any one suffices: at least one cited file, a code_index reply, or an executed action whose
  // response text action_result_failed does not flag.
  if (files != reply.end() && files->is_array() && !files->empty()) return true;
  if (reply.value("model", Json()) == "code_index") return true;
  if (reply.value("cta_executed", Json()) == true) return !action_result_failed(response->get<std::string>());
  return false;
}

std::string recorded_query_type(const std::string& service, const Json& reply) {
  // Only index and action replies can turn into NO_ANSWER; other services, escalations among them,
  // are recorded under their own name.
  if (service == "SMART_CONTEXT" || service == "CTA_DIRECT") return reply_answered(reply) ? service : "NO_ANSWER";
  return service;
}

void meter_reply(Json& reply, const std::string& service, const std::string& instruction, double start_time,
                 long long tokens_saved, std::string_view failure_text, long long tokens_prompt,
                 long long tokens_completion) {
  try {
    const std::string query_type = recorded_query_type(service, reply);
    // A positive figure passed in by the caller is overridden, so an unanswered reply never
    // records savings.
    if (query_type == "NO_ANSWER") tokens_saved = 0;
    const auto tracker = ensure_metrics_tracker();
    const double elapsed = timefmt::now_epoch() - start_time;
    tracker->track_query(query_type, instruction, tokens_saved, static_cast<long long>(elapsed * 1000));
    Json metrics = Json::object();
    metrics["tokens_prompt"] = tokens_prompt;
    metrics["tokens_completion"] = tokens_completion;
    metrics["tokens_saved"] = tokens_saved;
    metrics["response_time"] = std::round(elapsed * 100.0) / 100.0;
    metrics["query_type"] = query_type;
    // Set last, so any failure above leaves the reply with no token_metrics at all.
    reply["token_metrics"] = std::move(metrics);
  } catch (const std::exception& e) {
    kLog.warning(fmt::format("{}: {}", failure_text, e.what()));
  }
}

}  // namespace brivet
