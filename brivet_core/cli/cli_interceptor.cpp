/*
 * Turns a query into a pattern hit, turns a hit into an answer, and builds the command line's
 * interceptor. find_pattern_hit matches each query with a freshly built engine. It keeps only
 * matches above 0.5 confidence whose action, if any, has its required arguments.
 * pattern_hit_response then produces the text, and record_hit_outcome inspects that same text to
 * log a hit or a miss. cli_interceptor wraps an engine with the configuration and a local model
 * adapter, and goes on without the adapter when creating it throws.
 */
#include "brivet_core/cli/cli_interceptor.h"

#include <fmt/core.h>

#include "apis/gemma_local_adapter.h"
#include "brivet_core/cli/cli_format.h"
#include "brivet_core/config.h"
#include "brivet_core/actions/ctas.h"
#include "brivet_core/index/built_index.h"
#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/metrics/metrics_tracker.h"
#include "brivet_core/routing/query_routing.h"
#include "mini_rag/interceptor.h"
#include "mini_rag/mini_rag.h"
#include "util/console.h"
#include "util/log.h"
#include "util/text.h"

namespace brivet {
namespace {
const log::Logger kLog("brivet_core.cli");
}  // namespace

std::shared_ptr<MiniRAG> cli_pattern_engine(const Json& mini_rag_settings) {
  auto engine = std::make_shared<MiniRAG>(mini_rag_settings);
  // Built-in actions are registered on every new engine before it is returned, so each caller gets
  // one that knows them.
  register_ctas(*engine);
  return engine;
}

std::optional<PatternHit> find_pattern_hit(const std::string& query, const Json& mini_rag_settings,
                                           std::string* gave_way) {
  const MatchResult match = cli_pattern_engine(mini_rag_settings)->match(query);
  // Only confidence strictly above 0.5 counts, so a match of exactly 0.5 is no hit.
  if (match.confidence <= 0.5) return std::nullopt;
  if (match.outcome == "cta" && match.cta.is_object() && match.cta.value("name", Json()).is_string()) {
    const std::string name = match.cta["name"].get<std::string>();
    const Json args = match.cta.value("args", Json::object());
    // A null args member is checked as an empty object.
    if (const auto missing = missing_cta_argument(name, args.is_null() ? Json::object() : args)) {
      const std::string why = fmt::format("pattern {} runs {}, which needs a {} the question does not name",
                                          cli::plain(match.pattern_id), name, *missing);
      kLog.info("Pattern gives way to the code index: " + why);
      if (gave_way) *gave_way = why;
      return std::nullopt;
    }
  }
  PatternHit hit;
  hit.outcome = match.outcome;
  hit.confidence = match.confidence;
  hit.pattern_id = match.pattern_id;
  hit.content = match.content.is_null() ? std::string() : cli::plain(match.content);
  hit.cta = match.cta;
  // Words are counted on white space, so a five-word query gives tokens_saved of 10.
  hit.tokens_saved = 2 * static_cast<long long>(text::split_whitespace(query).size());
  return hit;
}

void record_hit_outcome(MetricsTracker& tracker, const std::string& query, const PatternHit& hit,
                        const std::string& response) {
  bool failed = false;
  // An action hit fails unless the response starts with the action header, has a line break, and
  // action_result_failed does not flag the text after that break. The "❌ Action" text from
  // pattern_hit_response therefore counts as failed; any other hit fails only when its response is
  // blank.
  if (hit.outcome == "cta") {
    // The action's own result follows the "🧩 Action 'name':" line.
    const auto nl = response.find('\n');
    failed = !response.starts_with("🧩 Action '") || nl == std::string::npos ||
             action_result_failed(std::string_view(response).substr(nl + 1));
  } else {
    failed = text::trim(response).empty();
  }
  // A failed hit is logged as no_match with zero tokens saved, and the pattern id is passed only
  // when it is a string.
  tracker.track_query(failed ? "no_match" : "mini_rag_hit", query, failed ? 0 : hit.tokens_saved, 0,
                      hit.pattern_id.is_string() ? std::optional(hit.pattern_id.get<std::string>()) : std::nullopt);
}

std::string pattern_hit_response(const PatternHit& hit, const CodebaseIndexer& indexer, const std::string& query) {
  if (hit.outcome != "cta") {
    if (hit.content != kSmartContextPlaceholder) return hit.content;
    // The built index's file records are used when present; otherwise they are derived from the
    // raw index data.
    const auto records = indexer.built_index ? std::optional<FileRecords>(indexer.built_index->files)
                                             : CodebaseIndexer::file_records(indexer.index_data);
    return smart_context_answer(records, query)["response"].get<std::string>();
  }
  const Json name = hit.cta.is_object() ? hit.cta.value("name", Json()) : Json();
  if (!name.is_string()) return "The matched pattern names no action";
  try {
    Json args = hit.cta.value("args", Json::object());
    if (args.is_null()) args = Json::object();
    return fmt::format("🧩 Action '{}':\n{}", name.get<std::string>(), call_cta(name.get<std::string>(), args));
  } catch (const std::exception& e) {
    return fmt::format("❌ Action '{}' failed: {}", name.get<std::string>(), e.what());
  }
}

std::shared_ptr<MiniRAGInterceptor> cli_interceptor(std::shared_ptr<MiniRAG> engine, const Json& gemma_settings,
                                                    bool report_adapter_failure) {
  std::shared_ptr<SmallModelAdapter> adapter;
  try {
    adapter = get_gemma_local_adapter(gemma_settings);
  } catch (const std::exception& e) {
    // The failure is swallowed either way, and the interceptor then gets an empty adapter pointer.
    if (report_adapter_failure) {
      console::print(fmt::format("⚠️  Could not initialize Gemma adapter for decision engine: {}", e.what()));
    }
  }
  return get_interceptor(std::move(engine), get_config().config(), std::move(adapter));
}

}  // namespace brivet
