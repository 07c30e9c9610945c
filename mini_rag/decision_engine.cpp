/*
 * Builds a decision prompt from a query's context, sends it to the local model adapter or, when
 * none was given, to the hosted model through OpenRouter, and turns the reply into a
 * GemmaRecommendation. _parse_gemma_response reads the JSON stretch that brace_stretch finds in
 * the reply and falls back to word tests when that stretch is missing or unreadable. consult_gemma
 * and consult_openrouter turn every other exception into a fallback recommendation. log_decision
 * appends each decision both to the engine's bounded deque and to the process-wide decision
 * journal. get_audit_log, rollback_decision and get_decision_stats read or trim only that deque.
 */
#include "mini_rag/decision_engine.h"

#include <fmt/core.h>

#include <algorithm>
#include <stdexcept>

#include "apis/small_model_adapter.h"
#include "brivet_core/config.h"
#include "apis/openrouter.h"
#include "mini_rag/decision_journal.h"
#include "mini_rag/model_reply.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time_format.h"

namespace brivet {
namespace {

const log::Logger kLog("mini_rag.decision_engine");

// Model id sent with every OpenRouter request; the local adapter path never uses it.
constexpr const char* kHostedModel = "google/gemma-3-4b-it:free";

// The decision prompt; the four placeholders are filled by _build_prompt.
constexpr const char* kPromptTemplate[] = {
    "You are the Decision Engine for Brivet, an AI-powered Code Manager.",
    "",
    "Your task is to analyze a user query and decide how to respond based on the available context.",
    "",
    "CONTEXT:",
    "- User Query: {query}",
    "- Mini RAG Pattern Matches: {pattern_matches}",
    "- Available CTAs: {available_ctas}",
    "- Pattern Statistics: {pattern_stats}",
    "",
    "INSTRUCTIONS:",
    "You must respond with a JSON object containing your decision. Choose ONE of these options:",
    "",
    "1. **Answer**: If you can provide a direct, helpful response to the query",
    "   Use this for questions, explanations, or informational queries.",
    "",
    "2. **CTA**: If the query requires executing a specific action from the available CTAs",
    "   Choose from: {available_ctas}",
    "   Only use CTAs that are explicitly listed.",
    "",
    "3. **Fallback**: If the query is too complex, unclear, or requires external knowledge",
    "   Use this for novel queries or when you're uncertain.",
    "",
    "RESPONSE FORMAT (JSON only):",
    "{",
    "    \"decision\": \"answer|cta|fallback\",",
    "    \"content\": \"Your direct answer here (if decision=answer)\",",
    "    \"cta_name\": \"exact_cta_name (if decision=cta)\",",
    "    \"cta_args\": {\"param\": \"value\"} (if decision=cta),",
    "    \"confidence\": 0.0-1.0,",
    "    \"reasoning\": \"Brief explanation of your decision\",",
    "    \"suggested_pattern\": {",
    "        \"type\": \"keywords\",",
    "        \"any\": [\"keyword1\", \"keyword2\"],",
    "        \"all\": [\"required_keyword\"],",
    "        \"answer\": \"Suggested answer for future similar queries\",",
    "        \"confidence\": 0.8",
    "    }",
    "}",
    "",
    "IMPORTANT:",
    "- Be conservative with CTA recommendations",
    "- Only suggest patterns that would genuinely help future queries",
    "- Keep answers concise and helpful",
    "- Use fallback for any uncertainty",
    "",
    "Make your decision:",
};

// Fills the placeholders of one template line in a single pass, so that a
// value holding a placeholder's name is not filled again.
std::string fill(std::string_view line, const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    bool replaced = false;
    // Placeholders are only tried where a '{' starts. The first key whose text follows wins, and
    // scanning resumes after it, so braces in the template's JSON example that match no key are
    // copied one character at a time.
    if (line[i] == '{') {
      for (const auto& [key, value] : values) {
        if (line.substr(i, key.size()) == key) {
          out += value;
          // The index moves past the key in the template line, not past the inserted value. So a
          // query such as "show {query}" is copied literally and not expanded a second time.
          i += key.size();
          replaced = true;
          break;
        }
      }
    }
    // Reached for every character that did not start a key, including a '{' that matched none.
    if (!replaced) out += line[i++];
  }
  return out;
}

// Writes a double as the JSON serialiser does, for the log lines below.
std::string py_float(double v) { return Json(v).dump(); }

// The recommendation the word tests read from an unparsable reply.
GemmaRecommendation from_words(const std::string& reply) {
  const std::string lower = text::lower(reply);
  GemmaRecommendation r;
  r.confidence = 0.0;
  const bool answer = lower.find("answer") != std::string::npos;
  const bool cta = lower.find("cta") != std::string::npos;
  if (answer && !cta) {
    r.decision = "answer";
    r.content = text::first_chars(text::repair_utf8(reply), 200);
    r.reasoning = "Fallback parsing detected answer";
  } else if (cta) {
    r.decision = "cta";
    r.reasoning = "Fallback parsing detected CTA";
  } else {
    r.decision = "fallback";
    r.reasoning = "Fallback parsing defaulted to fallback";
  }
  return r;
}

// A parse failure that the word tests handle.
struct ParseFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Seconds since the epoch as a double, stored as each audit entry's timestamp.
double audit_timestamp() { return timefmt::now_epoch(); }

}  // namespace

// Used by every failure path; content, cta_name, cta_args and suggested_pattern keep their null
// defaults.
GemmaRecommendation GemmaRecommendation::fallback(std::string reasoning) {
  GemmaRecommendation r;
  r.decision = "fallback";
  r.reasoning = std::move(reasoning);
  r.confidence = 0.0;
  return r;
}

// Null members are written as null rather than left out, so readers always see all seven keys.
Json GemmaRecommendation::to_json() const {
  Json j = Json::object();
  j["decision"] = decision;
  j["content"] = content;
  j["cta_name"] = cta_name;
  j["cta_args"] = cta_args;
  j["confidence"] = confidence;
  j["reasoning"] = reasoning;
  j["suggested_pattern"] = suggested_pattern;
  return j;
}

// A config that is not an object is replaced by {}, so the later find never sees another type.
DecisionEngine::DecisionEngine(std::shared_ptr<SmallModelAdapter> adapter, Json config)
    : adapter_(std::move(adapter)), config_(config.is_object() ? std::move(config) : Json::object()) {
  const auto it = config_.find("max_audit_log_size");
  // Taken only when numeric and not negative, and truncated, so 12.7 gives 12. A value of 0 leaves
  // the deque empty after every log_decision. Otherwise the default 50 stays.
  if (it != config_.end() && it->is_number() && it->get<double>() >= 0) {
    max_audit_log_size_ = static_cast<std::size_t>(it->get<double>());
  }
}

// Gives a fixed text for a missing or empty list. Items that are not objects still get a line,
// with pattern "unknown" and confidence 0.00.
std::string DecisionEngine::_format_pattern_matches(const Json& matches) {
  if (!matches.is_array() || matches.empty()) return "No pattern matches found";
  std::vector<std::string> lines;
  int n = 0;
  for (const Json& m : matches) {
    // The counter is raised before the test, so the fourth item ends the loop and at most three
    // are listed, numbered from 1.
    if (++n > 3) break;
    const Json id = m.is_object() ? m.value("pattern_id", Json()) : Json();
    lines.push_back(fmt::format("{}. Pattern: {}", n, id.is_null() ? "unknown" : json_to_text(id)));
    const Json conf = m.is_object() ? m.value("confidence", Json(0)) : Json(0);
    lines.push_back(fmt::format("   Confidence: {:.2f}", conf.is_number() ? conf.get<double>() : 0.0));
    const Json content = m.is_object() ? m.value("content", Json()) : Json();
    // Content is cut to 100 characters and always followed by "...", even when it was shorter.
    if (json_truthy(content)) {
      lines.push_back(fmt::format("   Content: {}...", text::first_chars(json_to_text(content), 100)));
    }
    const Json cta = m.is_object() ? m.value("cta_name", Json()) : Json();
    if (json_truthy(cta)) lines.push_back(fmt::format("   CTA: {}", json_to_text(cta)));
  }
  return text::join(lines, "\n");
}

// The CTA list is filled into both template lines that hold {available_ctas}. The statistics come
// from the context's counts, not from the engine.
std::string DecisionEngine::_build_prompt(const DecisionContext& context) const {
  Json ctas = Json::array();
  for (const auto& name : context.available_ctas) ctas.push_back(name);
  Json stats = Json::object();
  stats["total_patterns"] = context.pattern_count;
  stats["quarantined_patterns"] = context.quarantine_count;
  stats["confidence_threshold"] = context.confidence_threshold;
  const std::string matches = _format_pattern_matches(context.mini_rag_matches);
  // The CTA names go on one JSON line, for example ["a","b"]; the statistics are indented by two
  // spaces.
  const std::string ctas_text = dump_json_line(ctas);
  const std::string stats_text = dump_json(stats, 2);

  const std::vector<std::pair<std::string, std::string>> values = {{"{query}", context.query},
                                                                    {"{pattern_matches}", matches},
                                                                    {"{available_ctas}", ctas_text},
                                                                    {"{pattern_stats}", stats_text}};
  std::string prompt;
  for (const char* line : kPromptTemplate) {
    // Lines are joined with single newlines and no trailing newline. Empty template lines still
    // become blank lines, because only the very first line skips the separator.
    if (!prompt.empty()) prompt += '\n';
    prompt += fill(line, values);
  }
  return prompt;
}

// Only ParseFailure reaches the word tests: a missing JSON stretch, unreadable JSON, or a
// confidence that to_float rejects with NotANumber. Any other exception, such as the one thrown
// for a JSON value that is not an object, passes to the caller.
GemmaRecommendation DecisionEngine::_parse_gemma_response(const std::string& reply) {
  try {
    const auto stretch = brace_stretch(reply);
    if (!stretch) throw ParseFailure("No JSON found in response");
    Json data;
    try {
      data = parse_json(*stretch);
    } catch (const std::exception& e) {
      throw ParseFailure(e.what());
    }
    // A plain runtime_error, so it skips the catch below and reaches consult_gemma's handler,
    // which returns a fallback.
    if (!data.is_object()) throw std::runtime_error("the reply's JSON is not an object");

    GemmaRecommendation r;
    const Json decision = data.value("decision", Json("fallback"));
    // A missing decision means fallback. A decision that is not text is kept as its JSON text, so
    // 1 becomes "1". execute_recommendation later treats that as a fallback.
    r.decision = decision.is_string() ? decision.get<std::string>() : decision.dump();
    r.content = data.value("content", Json());
    r.cta_name = data.value("cta_name", Json());
    // A present cta_args is copied whatever its type, null included; only an absent key gives {}.
    r.cta_args = data.contains("cta_args") ? data["cta_args"] : Json::object();
    try {
      // An absent confidence is 0.0.
      r.confidence = data.contains("confidence") ? to_float(data["confidence"]) : 0.0;
    } catch (const NotANumber& e) {
      throw ParseFailure(e.what());
    }
    // A reasoning that is present but null stays null; an absent one becomes the empty string.
    r.reasoning = data.contains("reasoning") ? data["reasoning"] : Json("");
    r.suggested_pattern = data.value("suggested_pattern", Json());
    return r;
  } catch (const ParseFailure& e) {
    kLog.warning(fmt::format("Failed to parse Gemma response: {}", e.what()));
    kLog.info(fmt::format("Raw response: {}", reply));
    return from_words(reply);
  }
}

// Without an adapter, the hosted path is used instead. With an adapter, a failing call is not
// retried through OpenRouter; it becomes a fallback whose reasoning holds the error.
GemmaRecommendation DecisionEngine::consult_gemma(const DecisionContext& context) {
  if (!adapter_) {
    kLog.warning("Gemma adapter not available, using OpenRouter fallback");
    return consult_openrouter(context);
  }
  try {
    const std::string prompt = _build_prompt(context);
    kLog.info(fmt::format("Consulting Gemma for decision on: {}...", text::first_chars(context.query, 50)));
    // The two numbers match max_tokens and temperature of the OpenRouter request below.
    const std::string reply = adapter_->generate(prompt, 500, 0.3);
    GemmaRecommendation r = _parse_gemma_response(reply);
    kLog.info(fmt::format("Gemma recommended: {} (confidence: {})", r.decision, py_float(r.confidence)));
    return r;
  } catch (const std::exception& e) {
    kLog.error(fmt::format("Gemma consultation failed: {}", e.what()));
    return GemmaRecommendation::fallback(fmt::format("Gemma consultation failed: {}", e.what()));
  }
}

// Every path returns a recommendation. A missing key returns a fallback before any request is
// made. A status that is not ok, a reply with no choice text, or any exception from the request
// becomes a fallback with the error in its reasoning.
GemmaRecommendation DecisionEngine::consult_openrouter(const DecisionContext& context) {
  try {
    const auto key = get_config().get_openrouter_key();
    if (!key) {
      kLog.warning("OpenRouter token not found (set OPENROUTER_API_KEY or run BYOK setup)");
      return GemmaRecommendation::fallback("OpenRouter token not available");
    }
    ChatRequest request;
    request.model = kHostedModel;
    request.prompt = _build_prompt(context);
    request.max_tokens = 500;
    request.temperature = 0.3;
    request.top_p = 0.1;
    const HttpResponse response = openrouter_chat(*key, request);
    // The HTTP status goes into the error text, so the fallback's reasoning shows it.
    if (!response.ok()) throw std::runtime_error(fmt::format("HTTP status {}", response.status));
    const Json reply = response.json();
    const std::optional<std::string> text = first_choice_text(reply);
    if (!text) throw std::runtime_error("the reply has no choices");
    GemmaRecommendation r = _parse_gemma_response(*text);
    kLog.info(fmt::format("OpenRouter fallback recommended: {} (confidence: {})", r.decision, py_float(r.confidence)));
    return r;
  } catch (const std::exception& e) {
    kLog.error(fmt::format("OpenRouter fallback failed: {}", e.what()));
    return GemmaRecommendation::fallback(fmt::format("OpenRouter fallback failed: {}", e.what()));
  }
}

// Every entry gets all eight keys; absent optional fields are stored as null.
void DecisionEngine::log_decision(const std::string& query, const std::string& decision, double confidence,
                                  const Json& pattern_id, const Json& reasoning, const Json& cta_name,
                                  const Json& suggested_pattern) {
  Json entry = Json::object();
  entry["timestamp"] = audit_timestamp();
  entry["query"] = query;
  entry["decision"] = decision;
  entry["confidence"] = confidence;
  entry["pattern_id"] = pattern_id;
  entry["reasoning"] = reasoning;
  entry["cta_name"] = cta_name;
  entry["suggested_pattern"] = suggested_pattern;
  // The journal gets its copy first, bounded by this engine's own maximum, and the entry is then
  // moved into the engine's deque.
  decision_journal::record(entry, max_audit_log_size_);
  audit_log_.push_back(std::move(entry));
  // Each call adds exactly one entry, so a single pop_front keeps the deque at max_audit_log_size_
  // entries at most.
  if (audit_log_.size() > max_audit_log_size_) audit_log_.pop_front();
  kLog.info(fmt::format("Audit log: {} (confidence: {}) for query: {}...", decision, py_float(confidence),
                        text::first_chars(query, 50)));
}

// Entries come out in their stored order, oldest first.
Json DecisionEngine::get_audit_log(int limit) const {
  Json out = Json::array();
  // n never exceeds the deque size, so end() - n stays in range. For example, a limit of 10 with 4
  // entries returns all 4, and a limit of 0 or less returns the whole log.
  const std::size_t n = limit <= 0 ? audit_log_.size() : std::min<std::size_t>(limit, audit_log_.size());
  for (auto it = audit_log_.end() - static_cast<std::ptrdiff_t>(n); it != audit_log_.end(); ++it) out.push_back(*it);
  return out;
}

// All or nothing: a step count that is not positive, or larger than the log, removes nothing and
// returns false. Only the engine's deque shrinks; the copies already passed to
// decision_journal::record stay there.
bool DecisionEngine::rollback_decision(int steps) {
  if (steps <= 0 || static_cast<std::size_t>(steps) > audit_log_.size()) return false;
  for (int i = 0; i < steps; ++i) {
    // The entry is moved out before pop_back, so it can still be logged after removal.
    const Json entry = std::move(audit_log_.back());
    audit_log_.pop_back();
    kLog.info(fmt::format("Rolled back decision: {} for query: {}...", json_to_text(entry["decision"]),
                          text::first_chars(json_to_text(entry["query"]), 50)));
  }
  return true;
}

// total_decisions always comes from the deque size.
Json DecisionEngine::get_decision_stats() const {
  Json stats = Json::object();
  stats["total_decisions"] = audit_log_.size();
  // An empty log gives only total_decisions, with no counts and no confidence figures.
  if (audit_log_.empty()) return stats;
  int answers = 0, ctas = 0, fallbacks = 0;
  double sum = 0, lo = 0, hi = 0;
  bool first = true;
  for (const Json& e : audit_log_) {
    const std::string d = json_to_text(e["decision"]);
    answers += d == "answer";
    ctas += d == "cta";
    fallbacks += d == "fallback";
    // A decision other than the three known words adds to no count but still adds to the
    // confidence figures. A confidence that is not a number counts as 0.
    const double c = e["confidence"].is_number() ? e["confidence"].get<double>() : 0.0;
    sum += c;
    // The first entry seeds lo and hi instead of 0. So confidences 0.4 and 0.9 give a minimum of
    // 0.4, not 0.
    lo = first ? c : std::min(lo, c);
    hi = first ? c : std::max(hi, c);
    first = false;
  }
  stats["answer_count"] = answers;
  stats["cta_count"] = ctas;
  stats["fallback_count"] = fallbacks;
  stats["avg_confidence"] = sum / static_cast<double>(audit_log_.size());
  stats["min_confidence"] = lo;
  stats["max_confidence"] = hi;
  return stats;
}

}  // namespace brivet
