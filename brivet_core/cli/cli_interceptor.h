// The command line's pattern engine: an engine with the built-in actions,
// its pattern check (a match above 0.5 is a hit), and the process-wide
// interceptor with the local model as the decision engine's adapter when one
// can be created.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "util/json_io.h"

namespace brivet {

class MiniRAG;
class MiniRAGInterceptor;
class MetricsTracker;

// A pattern engine from the mini_rag settings, with the built-in actions.
std::shared_ptr<MiniRAG> cli_pattern_engine(const Json& mini_rag_settings);

// A pattern match the command line takes as a hit.
struct PatternHit {
  std::string outcome;
  double confidence = 0;
  Json pattern_id;
  std::string content;  // "" when the match has none
  Json cta;             // the action and its arguments (taken from the query where open)
  long long tokens_saved = 0;  // twice the query's words
};

class CodebaseIndexer;

// What a hit answers: its stored answer (a learned placeholder is answered
// from the index), or the result of running its action. Never throws.
std::string pattern_hit_response(const PatternHit& hit, const CodebaseIndexer& indexer, const std::string& query);

// Matches `query` with a fresh engine; a match above 0.5 is a hit. An
// action whose required argument the question does not give is no hit: it
// gives way to the index, and `gave_way` (when given) says why. Prints and
// records nothing: the caller records the query once, with its outcome.
std::optional<PatternHit> find_pattern_hit(const std::string& query, const Json& mini_rag_settings,
                                           std::string* gave_way = nullptr);

// The record of a query a hit answered with `response`: "mini_rag_hit" with
// the hit's tokens, or "no_match" with none when its action failed.
void record_hit_outcome(MetricsTracker& tracker, const std::string& query, const PatternHit& hit,
                        const std::string& response);

// get_interceptor() over `engine`, the whole configuration document and a
// local model adapter for `gemma_settings`. When the adapter cannot be
// created, `report_adapter_failure` prints why; otherwise it is ignored.
std::shared_ptr<MiniRAGInterceptor> cli_interceptor(std::shared_ptr<MiniRAG> engine, const Json& gemma_settings,
                                                    bool report_adapter_failure);

}  // namespace brivet
