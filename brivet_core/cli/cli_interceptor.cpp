#include "brivet_core/cli/cli_interceptor.h"

#include <fmt/core.h>

#include "apis/gemma_local_adapter.h"
#include "brivet_core/cli/cli_format.h"
#include "brivet_core/config.h"
#include "brivet_core/actions/ctas.h"
#include "brivet_core/metrics/metrics_tracker.h"
#include "mini_rag/interceptor.h"
#include "mini_rag/mini_rag.h"
#include "util/console.h"
#include "util/text.h"

namespace brivet {

std::shared_ptr<MiniRAG> cli_pattern_engine(const Json& mini_rag_settings) {
  auto engine = std::make_shared<MiniRAG>(mini_rag_settings);
  register_ctas(*engine);
  return engine;
}

std::optional<PatternHit> record_pattern_hit(const std::string& query, const Json& mini_rag_settings,
                                             MetricsTracker& tracker) {
  const MatchResult match = cli_pattern_engine(mini_rag_settings)->match(query);
  if (match.confidence <= 0.5) return std::nullopt;
  PatternHit hit;
  hit.outcome = match.outcome;
  hit.confidence = match.confidence;
  hit.pattern_id = match.pattern_id;
  hit.content = match.content.is_null() ? std::string() : cli::plain(match.content);
  hit.tokens_saved = 2 * static_cast<long long>(text::split_whitespace(query).size());
  tracker.track_query("mini_rag_hit", query, hit.tokens_saved, 0,
                      hit.pattern_id.is_string() ? std::optional(hit.pattern_id.get<std::string>()) : std::nullopt);
  return hit;
}

std::shared_ptr<MiniRAGInterceptor> cli_interceptor(std::shared_ptr<MiniRAG> engine, const Json& gemma_settings,
                                                    bool report_adapter_failure) {
  std::shared_ptr<SmallModelAdapter> adapter;
  try {
    adapter = get_gemma_local_adapter(gemma_settings);
  } catch (const std::exception& e) {
    if (report_adapter_failure) {
      console::print(fmt::format("⚠️  Could not initialize Gemma adapter for decision engine: {}", e.what()));
    }
  }
  return get_interceptor(std::move(engine), get_config().config(), std::move(adapter));
}

}  // namespace brivet
