// MiniRAGInterceptor: stands between a caller (the query routing, the command
// line) and the small models. For one query it runs the pattern engine; a
// confident match is executed at once; otherwise it consults the decision
// engine, executes the recommendation (actions only when whitelisted), hands
// it to pattern learning and writes an audit entry.
//
// The reply record's `type` tells what came back: "answer", "cta" (with the
// action's result text) or "fallback". One interceptor is used by one thread
// at a time.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mini_rag/decision_engine.h"
#include "mini_rag/mini_rag_updater.h"
#include "util/json_io.h"

namespace brivet {

class MiniRAG;
class SmallModelAdapter;

class MiniRAGInterceptor {
 public:
  // `config` is the whole configuration document (null for defaults); the
  // settings live in its "mini_rag" section. `adapter` may be null.
  MiniRAGInterceptor(std::shared_ptr<MiniRAG> mini_rag, Json config, std::shared_ptr<SmallModelAdapter> adapter);

  // `context` (null = {}) goes to the pattern engine's match.
  Json process_request(const std::string& query, const Json& context = nullptr);

  Json get_audit_log(int limit = 10) const { return decision_engine.get_audit_log(limit); }
  bool rollback_decision(int steps = 1) { return decision_engine.rollback_decision(steps); }
  Json get_decision_stats() const { return decision_engine.get_decision_stats(); }

  // Pattern learning. Neither throws.
  void _learn_from_gemma_recommendation(const std::string& query, const GemmaRecommendation& recommendation);
  void learn_from_response(const std::string& query, const std::string& response, const Json& context = nullptr);

  // Runs an action {name, args} if whitelisted and registered; never throws.
  std::string _execute_cta(const Json& cta);
  // Whether `name` is text listed in cta_whitelist.
  bool is_whitelisted(const Json& name) const;
  Json _get_match_details(const Json& match) const;

  // Learning steps, exposed for tests.
  bool _check_repeated_query(const std::string& query, const Json& entry);
  static double _compute_pattern_confidence(const Json& entry);
  void _auto_activate_pattern(Json entry, double confidence, const std::string& reason);
  void _validate_with_gemma(const std::string& query, Json entry, double confidence);
  std::string _create_validation_prompt(const std::string& query, const Json& entry, double confidence) const;
  static double _parse_gemma_validation(const std::string& reply);
  // Words of the query for learned entries (lower-cased, split on white
  // space, stop words and words of 2 characters or fewer dropped).
  static std::vector<std::string> query_keywords(const std::string& query);

  std::shared_ptr<MiniRAG> mini_rag;
  Json config;
  std::vector<std::string> cta_whitelist;
  double gemma_consult_threshold = 0.85;
  double multiple_matches_threshold = 0.1;
  DecisionEngine decision_engine;
  MiniRAGUpdater updater;

 private:
  void _update_activation_metrics(const std::string& pattern_id, const Json& entry, const std::string& reason);
  Json execute_recommendation(const std::string& query, const GemmaRecommendation& rec, const Json& context);

  // Ids learned by this interceptor: a query repeated within one request is
  // not a repeat.
  std::set<std::string> learned_here_;
};

// The process-wide interceptor: created from the arguments by the first
// call that gives an engine; every call returns the existing one (null when
// none was ever created), ignoring its arguments once one exists.
std::shared_ptr<MiniRAGInterceptor> get_interceptor(std::shared_ptr<MiniRAG> mini_rag = nullptr,
                                                    Json config = nullptr,
                                                    std::shared_ptr<SmallModelAdapter> adapter = nullptr);

}  // namespace brivet
