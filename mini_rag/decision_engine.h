// DecisionEngine: asks a small language model what to do with a query the
// pattern engine is unsure of: answer it, run one of the allowed actions, or
// give up ("fallback"). The model is the local adapter when one is given,
// else the hosted model reached through OpenRouter. Keeps an in-memory audit
// log of decisions with statistics and a rollback of the newest entries;
// each entry also goes to the process's decision journal.
// consult_gemma never throws: every failure becomes a "fallback".
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "util/json_io.h"

namespace brivet {

class SmallModelAdapter;

struct DecisionContext {
  std::string query;
  Json mini_rag_matches = Json::array();  // zero or one match-detail mapping
  std::vector<std::string> available_ctas;
  double confidence_threshold = 0.85;
  long long pattern_count = 0;
  long long quarantine_count = 0;
};

struct GemmaRecommendation {
  std::string decision;        // "answer", "cta", "fallback" or whatever the model said
  Json content = nullptr;      // text or null
  Json cta_name = nullptr;     // as the model gave it (text, null or anything)
  Json cta_args = nullptr;     // mapping or null
  double confidence = 0.0;
  Json reasoning = nullptr;    // text or null
  Json suggested_pattern = nullptr;  // mapping or null

  static GemmaRecommendation fallback(std::string reasoning);
  Json to_json() const;  // members in field order
};

class DecisionEngine {
 public:
  // `config` is the whole configuration document (may be null);
  // max_audit_log_size is read from its top level (default 50).
  DecisionEngine(std::shared_ptr<SmallModelAdapter> adapter, Json config);

  GemmaRecommendation consult_gemma(const DecisionContext& context);

  void log_decision(const std::string& query, const std::string& decision, double confidence,
                    const Json& pattern_id = nullptr, const Json& reasoning = nullptr,
                    const Json& cta_name = nullptr, const Json& suggested_pattern = nullptr);
  // The newest `limit` entries, oldest first; limit <= 0 gives the whole log.
  Json get_audit_log(int limit = 10) const;
  bool rollback_decision(int steps = 1);
  Json get_decision_stats() const;

  SmallModelAdapter* adapter() const { return adapter_.get(); }

  // The prompt sent for `context`.
  std::string _build_prompt(const DecisionContext& context) const;
  static std::string _format_pattern_matches(const Json& matches);
  // Reads a recommendation from a model's reply (word tests when the reply
  // holds no readable JSON). Throws for faults the word tests do not cover
  // (e.g. a null confidence).
  static GemmaRecommendation _parse_gemma_response(const std::string& reply);

 private:
  GemmaRecommendation consult_openrouter(const DecisionContext& context);

  std::shared_ptr<SmallModelAdapter> adapter_;
  Json config_;
  std::size_t max_audit_log_size_ = 50;
  std::deque<Json> audit_log_;
};

}  // namespace brivet
