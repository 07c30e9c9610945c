// Pattern learning of the interceptor: a small model's recommendation, or a
// full model's answer, becomes a learned entry that is activated at once
// (repeated query, high rating, validation by the small model) or left in
// quarantine for a person to approve.
#include <fmt/core.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "apis/small_model_adapter.h"
#include "brivet_core/metrics/metrics_tracker.h"
#include "brivet_core/metrics/global_metrics_tracker.h"
#include "mini_rag/interceptor.h"
#include "mini_rag/mini_rag.h"
#include "mini_rag/model_reply.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time_format.h"

namespace brivet {
namespace {

// Uses the interceptor's logger name, so these messages appear together with the interceptor's
// own.
const log::Logger kLog("mini_rag.interceptor");

// Each activation credits 450 tokens to the metrics tracker.
constexpr long long kActivationTokensSaved = 150 + 300;  // base saving plus estimated future saving

// Unlike the updater's list, this one lacks "here", "that", "this", "there", "these" and "those",
// so those words can become keywords here.
const std::unordered_set<std::string> kStopWords = {
    "a",     "an",    "at",    "be",    "by",    "do",    "in",    "is",     "of",    "on",   "or",
    "to",    "and",   "are",   "but",   "can",   "did",   "for",   "had",    "has",   "how",  "may",
    "the",   "was",   "who",   "why",   "been",  "does",  "have",  "must",   "were",  "what", "when",
    "will",  "with",  "being", "could", "might", "where", "which", "would",  "should"};

std::string cut(const std::string& text, std::size_t limit) {
  // Counts characters rather than bytes, so the result is at most `limit` characters plus "...".
  return text::char_count(text) > limit ? text::first_chars(text, limit) + "..." : text;
}

std::vector<std::string> first_n(const std::vector<std::string>& words, std::size_t n) {
  return {words.begin(), words.begin() + static_cast<std::ptrdiff_t>(std::min(n, words.size()))};
}

// Example: keywords ["reset","password","email","account","settings","now"] give any = the first
// five and all = ["reset","password"]. With fewer than two keywords, "all" is an empty list. No
// "confidence" is set, so _compute_pattern_confidence starts from 0.5.
Json keyword_pattern(const std::vector<std::string>& keywords) {
  Json p = Json::object();
  p["type"] = "keywords";
  p["any"] = first_n(keywords, 5);
  p["all"] = keywords.size() >= 2 ? Json(first_n(keywords, 2)) : Json::array();
  return p;
}

// Text of a model-given value for a stored answer (models may send any JSON).
std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The entry a recommendation teaches, or null when it teaches nothing.
Json entry_for(const std::string& query, const GemmaRecommendation& rec) {
  // Only a "cta" decision carries a cta, built from the recommendation's name and args; every
  // other decision stores null.
  const Json cta = rec.decision == "cta" ? Json{{"name", rec.cta_name}, {"args", rec.cta_args}} : Json();
  Json entry = Json::object();
  // A suggested pattern that is not a mapping would make every later match
  // fail once activated; it is ignored.
  const bool usable_suggestion = json_truthy(rec.suggested_pattern) && rec.suggested_pattern.is_object();
  if (json_truthy(rec.suggested_pattern) && !usable_suggestion) {
    kLog.warning(fmt::format("Ignoring suggested pattern that is not a mapping: {}",
                             text::first_chars(rec.suggested_pattern.dump(), 100)));
  }
  if (usable_suggestion) {
    entry["pattern"] = rec.suggested_pattern;
    entry["answer"] = rec.decision == "answer" ? rec.content : Json();
    entry["cta"] = cta;
    entry["meta"] = Json{{"source", "gemma_recommendation"},
                         {"original_query", query},
                         {"gemma_reasoning", rec.reasoning},
                         {"created_by", "decision_engine"}};
  } else if (rec.decision != "fallback") {
    std::string response;
    if (json_truthy(rec.cta_name)) {
      // The answer is the model's content when it has any, else "CTA: <name>". When no cta name is
      // given, the answer is the placeholder text on the next branch.
      response = json_truthy(rec.content) ? as_text(rec.content) : "CTA: " + as_text(rec.cta_name);
    } else {
      response = "SMART_CONTEXT query";
    }
    entry["pattern"] = keyword_pattern(MiniRAGInterceptor::query_keywords(query));
    entry["answer"] = cut(response, 500);
    entry["cta"] = cta;
    entry["meta"] = Json{{"source", "gemma_decision_learning"},
                         {"original_query", query},
                         {"gemma_reasoning", rec.reasoning},
                         {"decision", rec.decision},
                         {"created_by", "decision_engine"}};
  } else {
    return nullptr;
  }
  // Every entry taught here is marked "pending" before it goes to learn.
  entry["status"] = "pending";
  return entry;
}

}  // namespace

// Splits on white space only, so punctuation stays attached ("password?"), repeats are kept and
// there is no count limit. Example: "Reset my password?" gives ["reset","password?"].
std::vector<std::string> MiniRAGInterceptor::query_keywords(const std::string& query) {
  std::vector<std::string> out;
  for (std::string& w : text::split_whitespace(text::lower(text::repair_utf8(query)))) {
    if (text::char_count(w) > 2 && !kStopWords.count(w)) out.push_back(std::move(w));
  }
  return out;
}

// The flow runs in this order: a repeated question activates the new entry at once. Otherwise a
// rating of at least 0.95 activates it, a rating of at least 0.5 asks the small model to validate
// it, and anything lower leaves it in quarantine. Exceptions are logged and not rethrown, so
// answering the query goes on.
void MiniRAGInterceptor::_learn_from_gemma_recommendation(const std::string& query,
                                                         const GemmaRecommendation& recommendation) {
  try {
    Json entry = entry_for(query, recommendation);
    if (entry.is_null()) {
      kLog.debug(fmt::format("No learnable pattern for query (fallback without suggested_pattern): {}",
                             text::first_chars(query, 50)));
      return;
    }
    // The repeat check runs before rating, so asking a quarantined question a second time
    // activates the entry whatever its rating.
    if (_check_repeated_query(query, entry)) return;

    const double rating = _compute_pattern_confidence(entry);
    if (rating >= 0.95) {
      _auto_activate_pattern(entry, rating, "high_confidence");
      kLog.info(fmt::format("Auto-activated pattern (high confidence {:.2f}): {}", rating, query));
    } else if (rating >= 0.5) {
      _validate_with_gemma(query, entry, rating);
    } else {
      const std::string id = mini_rag->learn(entry);
      // Recording the id keeps _check_repeated_query from counting this entry as a repeat later in
      // the same request.
      learned_here_.insert(id);
      kLog.info(fmt::format("Quarantined pattern (low confidence {:.2f}): {}", rating, id));
    }
  } catch (const std::exception& e) {
    kLog.error(fmt::format("Failed to learn from Gemma recommendation: {}", e.what()));
  }
}

// Looks only at quarantined entries whose original_query equals the query exactly, with no case or
// spacing folding. It activates the new entry rather than the found one. learn, called inside
// _auto_activate_pattern, places a new entry under the id of a quarantined entry learned from the
// same question.
bool MiniRAGInterceptor::_check_repeated_query(const std::string& query, const Json& entry) {
  std::string found;
  try {
    for (const auto& [id, stored] : mini_rag->store.items()) {
      // Entries learned earlier in this request do not make a repeat.
      if (learned_here_.count(id) || !stored.is_object()) continue;
      if (stored.value("status", Json()) != "quarantine") continue;
      const Json meta = stored.value("meta", Json());
      if (meta.is_object() && meta.value("original_query", Json()) == Json(query)) {
        found = id;
        break;
      }
    }
  } catch (const std::exception& e) {
    kLog.warning(fmt::format("Error checking repeated query: {}", e.what()));
    // A failure while reading the store counts as no repeat, so learning falls through to the
    // rating.
    return false;
  }
  if (found.empty()) return false;
  kLog.info(fmt::format("Found repeated query '{}', promoting pattern {}", query, found));
  _auto_activate_pattern(entry, 0.85, "repeated_query");
  kLog.info(fmt::format("Auto-activated pattern from repeated query: {}", query));
  return true;
}

// Example: a default base of 0.5, plus 0.1 for an answer, 0.05 for "any" and 0.05 for "all", gives
// 0.7, which goes to validation. Reaching 0.95 without a cta needs a base of at least 0.75. Any
// error gives 0.5, which also goes to validation.
double MiniRAGInterceptor::_compute_pattern_confidence(const Json& entry) {
  try {
    const Json& pattern = entry.at("pattern");
    if (!pattern.is_object()) throw std::runtime_error("the pattern is not a mapping");
    const Json base = pattern.value("confidence", Json(0.5));
    if (!base.is_number()) throw std::runtime_error("the pattern's confidence is not a number");
    double rating = base.get<double>();
    if (json_truthy(entry.value("answer", Json()))) rating += 0.1;
    if (json_truthy(entry.value("cta", Json()))) rating += 0.1;
    if (json_truthy(pattern.value("any", Json()))) rating += 0.05;
    if (json_truthy(pattern.value("all", Json()))) rating += 0.05;
    return std::min(rating, 0.95);
  } catch (const std::exception& e) {
    kLog.warning(fmt::format("Error computing pattern confidence: {}", e.what()));
    return 0.5;
  }
}

void MiniRAGInterceptor::_auto_activate_pattern(Json entry, double confidence, const std::string& reason) {
  try {
    // An active entry the matcher cannot read would be skipped at every match.
    const bool readable = !MiniRAG::learned_entry_problem(entry);
    // The entry is learned even when it cannot be read, so it stays in quarantine for a person to
    // inspect rather than being lost.
    const std::string id = mini_rag->learn(std::move(entry));
    learned_here_.insert(id);
    if (!readable) {
      kLog.warning(
          fmt::format("Pattern {} has keyword or phrase lists the matcher cannot read; left in quarantine", id));
      return;
    }
    // When approval fails, the entry stays in quarantine and no metrics are counted.
    if (!mini_rag->approve_pattern(id)) {
      kLog.error(fmt::format("Failed to auto-approve pattern {}", id));
      return;
    }
    const auto it = mini_rag->store.find(id);
    if (it == mini_rag->store.end()) throw std::runtime_error(fmt::format("pattern {} left the store", id));
    Json& meta = (*it)["meta"];
    // A meta that is not a mapping is replaced, so the approval keys below can be set.
    if (!meta.is_object()) meta = Json::object();
    meta["auto_approved"] = true;
    meta["approval_reason"] = reason;
    meta["approved_confidence"] = confidence;
    meta["approved_at"] = timefmt::now_epoch();
    const Json activated = *it;  // saving replaces the store's entries
    mini_rag->_save_store();
    _update_activation_metrics(id, activated, reason);
    kLog.info(fmt::format("Auto-activated pattern {} ({})", id, reason));
  } catch (const std::exception& e) {
    kLog.error(fmt::format("Error auto-activating pattern: {}", e.what()));
  }
}

void MiniRAGInterceptor::_update_activation_metrics(const std::string& pattern_id, const Json&, const std::string&) {
  try {
    // The process-wide tracker of the project, so that its counts and the
    // file stay one.
    ensure_metrics_tracker()->track_query("PATTERN_ACTIVATION", "Pattern activation: " + pattern_id,
                                          kActivationTokensSaved, 0);
    kLog.info(fmt::format("Updated metrics for pattern activation {}: +{} tokens saved", pattern_id,
                          kActivationTokensSaved));
  } catch (const std::exception& e) {
    kLog.warning(fmt::format("Failed to update activation metrics: {}", e.what()));
  }
}

std::string MiniRAGInterceptor::_create_validation_prompt(const std::string& query, const Json& entry,
                                                          double confidence) const {
  const Json pattern = entry.value("pattern", Json::object());
  const Json type = pattern.is_object() ? pattern.value("type", Json("unknown")) : Json("unknown");
  std::string type_line = "Pattern type: " + as_text(type);
  const Json any = pattern.is_object() ? pattern.value("any", Json()) : Json();
  if (any.is_array() && !any.empty()) {
    std::vector<std::string> words;
    for (const Json& w : any) words.push_back(as_text(w));
    type_line += ", Keywords: " + text::join(words, ", ");
  }
  const Json cta = entry.value("cta", Json());
  std::string cta_line;
  // An empty cta line or answer line still stays as a blank line in the joined prompt. The answer
  // is cut to 100 characters and always gets "...".
  if (json_truthy(cta)) cta_line = "CTA: " + as_text(cta.is_object() ? cta.value("name", Json("unknown")) : Json("unknown"));
  const Json answer = entry.value("answer", Json());
  const std::string answer_line =
      json_truthy(answer) ? "Answer: " + text::first_chars(as_text(answer), 100) + "..." : "";

  return text::join({"Please validate this proposed pattern for the query: \"" + query + "\"", "", "Pattern details:",
                     type_line, cta_line, answer_line, fmt::format("Current confidence: {:.2f}", confidence), "",
                     "Should this pattern be activated? Respond with a JSON object containing:",
                     "{\"confidence\": 0.0-1.0, \"reasoning\": \"brief explanation\"}", "",
                     "Only activate if you're highly confident this pattern will work reliably."},
                    "\n");
}

double MiniRAGInterceptor::_parse_gemma_validation(const std::string& reply) {
  // Every failure path returns 0.5, which is below the 0.8 activation mark, so a reply that cannot
  // be read leads to quarantine. Example: 'Sure: {"confidence": "0.9"}' parses and gives 0.9
  // through to_float. A reply without "confidence" gives 0.5.
  const auto stretch = brace_stretch(reply);
  if (!stretch || stretch->empty()) {
    kLog.warning(fmt::format("Could not parse JSON from Gemma response: {}...", text::first_chars(reply, 200)));
    return 0.5;
  }
  try {
    const Json data = parse_json(*stretch);
    if (!data.is_object()) throw std::runtime_error("the reply's JSON is not an object");
    return data.contains("confidence") ? to_float(data["confidence"]) : 0.5;
  } catch (const std::exception& e) {
    kLog.warning(fmt::format("Error parsing Gemma validation: {}", e.what()));
    return 0.5;
  }
}

void MiniRAGInterceptor::_validate_with_gemma(const std::string& query, Json entry, double confidence) {
  // learn takes its entry by value, so each call stores a copy of `entry`.
  auto quarantine = [&] { learned_here_.insert(mini_rag->learn(entry)); };
  try {
    SmallModelAdapter* adapter = decision_engine.adapter();
    if (!adapter) {
      kLog.warning("Gemma adapter not available for validation, quarantining pattern");
      quarantine();
      return;
    }
    double validated = 0.0;
    // Generation errors are caught here so they quarantine with a warning. The outer handler
    // covers anything else and still tries to quarantine, logging if that fails too.
    try {
      const std::string reply = adapter->generate(_create_validation_prompt(query, entry, confidence));
      validated = _parse_gemma_validation(reply);
    } catch (const std::exception& e) {
      kLog.warning(fmt::format("Gemma validation failed: {}, quarantining pattern", e.what()));
      quarantine();
      return;
    }
    // The validated value is recorded as the entry's approved_confidence.
    if (validated >= 0.8) {
      _auto_activate_pattern(entry, validated, "gemma_validated");
      kLog.info(fmt::format("Gemma validated pattern for query: {}", query));
    } else {
      quarantine();
      kLog.info(fmt::format("Pattern quarantined after Gemma validation (confidence: {:.2f})", validated));
    }
  } catch (const std::exception& e) {
    kLog.error(fmt::format("Error in Gemma validation: {}", e.what()));
    try {
      quarantine();
    } catch (const std::exception& inner) {
      kLog.error(fmt::format("Fallback learning failed: {}", inner.what()));
    }
  }
}

void MiniRAGInterceptor::learn_from_response(const std::string& query, const std::string& response, const Json&) {
  try {
    const std::vector<std::string> keywords = query_keywords(query);
    // Needs two keywords because keyword_pattern's "all" list takes the first two. Entries learned
    // here are never activated by this method and go to learn's quarantine.
    if (keywords.size() < 2) return;
    Json entry = Json::object();
    entry["pattern"] = keyword_pattern(keywords);
    entry["answer"] = cut(response, 500);
    entry["meta"] = Json{{"source", "ai_fallback"}, {"original_query", query}, {"created_by", "mini_rag_interceptor"}};
    learned_here_.insert(mini_rag->learn(std::move(entry)));
    kLog.info(fmt::format("Learned pattern from AI response for query: {}...", text::first_chars(query, 50)));
  } catch (const std::exception& e) {
    kLog.error(fmt::format("Failed to learn from response: {}", e.what()));
  }
}

}  // namespace brivet
