/*
 * Routes one query. The pattern engine's match is served at once when it is an answer or an action
 * at or above gemma_consult_threshold; otherwise the decision engine is consulted and its
 * recommendation executed. Actions from either path go through _execute_cta, which requires the
 * name in cta_whitelist and a registered handler. Both paths write one audit entry through
 * decision_engine.log_decision, and the consulted path also hands the recommendation to
 * _learn_from_gemma_recommendation. get_interceptor holds a single shared instance for the
 * process.
 */
#include "mini_rag/interceptor.h"

#include <fmt/core.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "apis/small_model_adapter.h"
#include "mini_rag/mini_rag.h"
#include "util/log.h"
#include "util/text.h"

namespace brivet {
namespace {

const log::Logger kLog("mini_rag.interceptor");

// A config or section that is not an object yields {}, so callers can use find and value without
// type checks.
Json section(const Json& config, const char* name) {
  if (!config.is_object()) return Json::object();
  const auto it = config.find(name);
  return it != config.end() && it->is_object() ? *it : Json::object();
}

double number_or(const Json& v, double fallback) { return v.is_number() ? v.get<double>() : fallback; }

// Used while updater is built from a reference to the engine, so a null engine makes the
// constructor throw invalid_argument instead of dereferencing null.
MiniRAG& engine_of(const std::shared_ptr<MiniRAG>& engine) {
  if (!engine) throw std::invalid_argument("the interceptor needs a pattern engine");
  return *engine;
}

// Log text for a pattern id, with null shown as None.
std::string pattern_id_text(const Json& id) { return id.is_null() ? "None" : json_to_text(id); }

}  // namespace

MiniRAGInterceptor::MiniRAGInterceptor(std::shared_ptr<MiniRAG> mini_rag_in, Json config_in,
                                       std::shared_ptr<SmallModelAdapter> adapter)
    : mini_rag(std::move(mini_rag_in)),
      config(config_in.is_object() ? std::move(config_in) : Json::object()),
      decision_engine(std::move(adapter), config),
      updater(engine_of(mini_rag)) {
  const Json settings = section(config, "mini_rag");
  // Items that are not text are dropped; duplicates and order are kept.
  if (const auto it = settings.find("cta_whitelist"); it != settings.end() && it->is_array()) {
    for (const Json& name : *it) {
      if (name.is_string()) cta_whitelist.push_back(name.get<std::string>());
    }
  }
  // A consult threshold that is absent, null or 0 defers to confidence_threshold.
  const Json consult = settings.value("gemma_consult_threshold", Json());
  // A numeric 0.6 is used as it is. A value given as text, such as "0.6", also defers. A
  // confidence_threshold that is not a number gives 0.85.
  gemma_consult_threshold = json_truthy(consult) && consult.is_number()
                                ? consult.get<double>()
                                : number_or(settings.value("confidence_threshold", Json(0.85)), 0.85);
  multiple_matches_threshold = number_or(settings.value("multiple_matches_threshold", Json(0.1)), 0.1);
}

// Passed to the model as the only match description.
Json MiniRAGInterceptor::_get_match_details(const Json& match) const {
  Json details = Json::array();
  const std::string outcome = match.value("outcome", "");
  // A fallback or an unknown outcome gives an empty list, so the prompt then shows that no pattern
  // matched.
  if (outcome != "answer" && outcome != "cta") return details;
  const Json cta = match.value("cta", Json());
  Json d = Json::object();
  d["pattern_id"] = match.value("pattern_id", Json());
  d["confidence"] = match.value("confidence", Json(0.0));
  d["outcome"] = outcome;
  d["content"] = match.value("content", Json());
  d["cta_name"] = cta.is_object() ? cta.value("name", Json()) : Json();
  details.push_back(std::move(d));
  return details;
}

bool MiniRAGInterceptor::is_whitelisted(const Json& name) const {
  return name.is_string() &&
         std::find(cta_whitelist.begin(), cta_whitelist.end(), name.get_ref<const std::string&>()) !=
             cta_whitelist.end();
}

// Checks run in this order: the name is present, it is whitelisted, it is registered, then the
// args are a mapping. A block or a missing registration returns a message. A missing name, bad
// args or an exception from the handler is caught and returned as failure text.
std::string MiniRAGInterceptor::_execute_cta(const Json& cta) {
  try {
    if (!cta.is_object() || !cta.contains("name")) throw std::invalid_argument("the action has no name");
    const Json& name_value = cta["name"];
    // A name that is not text is shown as its JSON text in messages, but is_whitelisted never
    // accepts it.
    const std::string name = name_value.is_string() ? name_value.get<std::string>() : name_value.dump();
    Json args = cta.value("args", Json());
    // Missing or null args become {}; any other type is rejected only after the whitelist and
    // registration checks.
    if (args.is_null()) args = Json::object();

    // The whitelist is checked before the registry, so a registered but unlisted action is blocked
    // too.
    if (!is_whitelisted(name_value)) return fmt::format("❌ CTA '{}' not in whitelist - blocked for security", name);
    const CtaEntry* entry = mini_rag->find_cta(name);
    if (!entry) return fmt::format("❌ CTA '{}' not registered", name);
    if (!args.is_object()) throw std::invalid_argument("the action's arguments must be a mapping");
    return fmt::format("✅ CTA '{}' executed:\n{}", name, entry->handler(args));
  } catch (const std::exception& e) {
    kLog.error(fmt::format("CTA execution failed: {}", e.what()));
    return fmt::format("❌ CTA execution failed: {}", e.what());
  }
}

// Any decision other than answer or cta, including a word the model made up, is treated as
// fallback.
Json MiniRAGInterceptor::execute_recommendation(const std::string& query, const GemmaRecommendation& rec,
                                                const Json& context) {
  Json reply = Json::object();
  if (rec.decision == "answer") {
    reply["type"] = "answer";
    reply["content"] = rec.content;
    reply["confidence"] = rec.confidence;
    reply["source"] = "gemma_recommendation";
    reply["reasoning"] = rec.reasoning;
  } else if (rec.decision == "cta") {
    Json action = Json::object();
    action["name"] = rec.cta_name;
    // Null args are sent as {} so _execute_cta accepts them; the name goes through the whitelist
    // check as the model gave it.
    action["args"] = rec.cta_args.is_null() ? Json::object() : rec.cta_args;
    reply["type"] = "cta";
    reply["result"] = _execute_cta(action);
    reply["cta_name"] = rec.cta_name;
    reply["confidence"] = rec.confidence;
    reply["source"] = "gemma_recommendation";
    reply["reasoning"] = rec.reasoning;
  } else {
    reply["type"] = "fallback";
    reply["query"] = query;
    // A null context is echoed back as {}.
    reply["context"] = context.is_null() ? Json::object() : context;
    reply["reason"] = json_truthy(rec.reasoning) ? rec.reasoning : Json("Gemma recommended fallback");
    reply["source"] = "gemma_fallback";
  }
  return reply;
}

Json MiniRAGInterceptor::process_request(const std::string& query, const Json& context) {
  const MatchResult m = mini_rag->match(query, context);
  const Json stats = mini_rag->get_pattern_stats();
  const Json match = m.to_json();

  // For example, with a threshold of 0.85 an answer at 0.9 is served from the pattern engine,
  // while one at 0.8 goes to the model. A fallback outcome always goes to the model.
  if ((m.outcome == "answer" || m.outcome == "cta") && m.confidence >= gemma_consult_threshold) {
    // An answer whose content is not text, or is only white space, is sent to the model instead of
    // being returned.
    const bool empty_answer =
        m.outcome == "answer" && (!m.content.is_string() || text::trim(m.content.get<std::string>()).empty());
    if (empty_answer) {
      kLog.warning(fmt::format("Pattern {} matched with confidence {:.2f} but answer is empty - consulting Gemma",
                               pattern_id_text(m.pattern_id), m.confidence));
    } else {
      Json reply = Json::object();
      if (m.outcome == "answer") {
        reply["type"] = "answer";
        reply["content"] = m.content;
        reply["confidence"] = m.confidence;
        reply["pattern_id"] = m.pattern_id;
        reply["source"] = "mini_rag_cache";
      } else {
        const Json cta = m.cta.is_object() ? m.cta : Json::object();
        reply["type"] = "cta";
        reply["result"] = _execute_cta(cta);
        reply["cta_name"] = cta.value("name", Json());
        reply["confidence"] = m.confidence;
        reply["pattern_id"] = m.pattern_id;
        reply["source"] = "mini_rag_cta";
      }
      // Written after any action has run, with the match's outcome as the decision; nothing is
      // learned on this path.
      decision_engine.log_decision(query, m.outcome, m.confidence, m.pattern_id, "High confidence pattern match");
      return reply;
    }
  }

  // A fallback match is logged with confidence 0, whatever the result holds.
  kLog.info(fmt::format("Mini RAG uncertain (confidence: {:.2f}), consulting Gemma for: {}...",
                        m.outcome == "fallback" ? 0.0 : m.confidence, text::first_chars(query, 50)));
  DecisionContext dc;
  dc.query = query;
  dc.mini_rag_matches = _get_match_details(match);
  dc.available_ctas = cta_whitelist;
  dc.confidence_threshold = gemma_consult_threshold;
  // Counts predefined patterns plus every learned entry, active or quarantined, since
  // total_learned is the store's size.
  dc.pattern_count = stats.value("predefined", 0LL) + stats.value("total_learned", 0LL);
  dc.quarantine_count = stats.value("quarantined", 0LL);

  // consult_gemma catches every exception, so learning and the audit entry always follow.
  const GemmaRecommendation rec = decision_engine.consult_gemma(dc);
  Json reply = execute_recommendation(query, rec, context);
  _learn_from_gemma_recommendation(query, rec);
  // The audit entry has no pattern id, and the suggested pattern is not written to it.
  decision_engine.log_decision(query, rec.decision, rec.confidence, nullptr, rec.reasoning, rec.cta_name);
  return reply;
}

std::shared_ptr<MiniRAGInterceptor> get_interceptor(std::shared_ptr<MiniRAG> mini_rag, Json config,
                                                    std::shared_ptr<SmallModelAdapter> adapter) {
  static std::mutex mutex;
  static std::shared_ptr<MiniRAGInterceptor> instance;
  std::lock_guard lock(mutex);
  // Creation happens under the lock, so two first callers cannot build two instances. A call
  // without an engine while none exists creates nothing.
  if (!instance && mini_rag) {
    instance = std::make_shared<MiniRAGInterceptor>(std::move(mini_rag), std::move(config), std::move(adapter));
  }
  return instance;
}

}  // namespace brivet
