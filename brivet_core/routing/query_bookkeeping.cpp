#include "brivet_core/routing/query_bookkeeping.h"

#include <fmt/core.h>

#include <cmath>
#include <mutex>
#include <unordered_map>

#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/index/index_refresh.h"
#include "brivet_core/index/scanners/scan_record.h"
#include "brivet_core/metrics/metrics_tracker.h"
#include "brivet_core/index/scanners/scanner_availability.h"
#include "brivet_core/metrics/global_metrics_tracker.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time_format.h"

namespace brivet {
namespace {

const log::Logger kLog("brivet_core.api_server");

// The Json form of the lookups' records, made once per record: a record
// stays the same object while its file is unchanged.
std::vector<std::shared_ptr<const Json>> json_records(const FileRecords& records) {
  struct Memo {
    std::mutex mutex;
    std::unordered_map<const FileRecord*, std::pair<std::shared_ptr<const FileRecord>, std::shared_ptr<const Json>>> made;
  };
  static Memo& memo = *new Memo();
  std::lock_guard lock(memo.mutex);
  std::unordered_map<const FileRecord*, std::pair<std::shared_ptr<const FileRecord>, std::shared_ptr<const Json>>> now;
  std::vector<std::shared_ptr<const Json>> out;
  out.reserve(records.size());
  for (const auto& record : records) {
    auto it = memo.made.find(record.get());
    auto json = it != memo.made.end() ? it->second.second
                                      : std::make_shared<const Json>(scanners::to_index_record(*record));
    now.emplace(record.get(), std::make_pair(record, json));
    out.push_back(std::move(json));
  }
  memo.made = std::move(now);
  return out;
}

}  // namespace

QueryIndex refresh_query_index(CodebaseIndexer& indexer) {
  scanners::report_scanner_availability_once();
  const auto refresher = IndexRefresher::for_root(indexer.repo_path);
  refresher->watch();
  auto outcome =
      refresher->refresh(indexer, /*force_rebuild=*/false, /*fill_indexer=*/false, /*write_in_background=*/true);
  return QueryIndex{std::move(outcome.document), json_records(outcome.records)};
}

std::optional<std::vector<const Json*>> QueryIndex::files() const {
  if (records.empty()) return document ? CodebaseIndexer::file_records(*document) : std::nullopt;
  std::vector<const Json*> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(r.get());
  return out;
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
