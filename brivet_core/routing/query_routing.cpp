/*
 * Routes one query and fills the caller's reply in place. The interceptor, built on the pattern
 * engine and a local model when one is present, may answer from its cache, recommend a whitelisted
 * action, or give way to the orchestrator's decision. When no small model produced the decision,
 * the code index answers instead (symbol, search question or named path). Otherwise the decision
 * is learned, written into the reply, acted on, its token usage logged, and the reply metered;
 * acting comes before metering because the savings estimate reads the response, cited files and
 * action flag the action writes. smart_context_answer builds the file-list answer both paths use.
 */
#include "brivet_core/routing/query_routing.h"

#include <fmt/core.h>

#include <stdexcept>

#include "apis/gemma_local_adapter.h"
#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/search/code_answers.h"
#include "brivet_core/search/index_lookups.h"
#include "brivet_core/search/question.h"
#include "brivet_core/config.h"
#include "brivet_core/actions/cta_execution.h"
#include "brivet_core/actions/ctas.h"
#include "brivet_core/actions/query_arguments.h"
#include "brivet_core/metrics/metrics_tracker.h"
#include "brivet_core/routing/query_bookkeeping.h"
#include "brivet_core/metrics/global_metrics_tracker.h"
#include "brivet_core/routing/small_model_router.h"
#include "mini_rag/interceptor.h"
#include "mini_rag/mini_rag.h"
#include "mini_rag/model_reply.h"
#include "util/console.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/time_format.h"
#include "util/trace.h"

namespace brivet {
namespace {

const log::Logger kLog("brivet_core.api_server");

// Appended line by line to both the no-files and the clarification text.
const char* const kExampleLines[] = {"- 'What files contain authentication code?'", "- 'Show me the main entry point'",
                                     "- 'Explain the project structure'"};

std::string with_examples(const char* first) {
  std::string out = first;
  for (const char* line : kExampleLines) out += std::string("\n") + line;
  return out;
}

std::string no_files_text() {
  return with_examples("I couldn't find specific files matching your query. Try being more specific, for example:");
}

std::string clarification_text() {
  return with_examples(
      "I understand you're asking about this codebase. Could you be more specific? For example:");
}

// Returns the fallback for a non-object or a missing key; a key present with a null value yields
// null, not the fallback.
Json member(const Json& object, const char* key, Json fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  return it != object.end() ? *it : fallback;
}

// Only null takes the fallback; strings, numbers and other values go through json_to_text.
std::string text_of(const Json& v, const char* fallback = "unknown") {
  return v.is_null() ? fallback : json_to_text(v);
}

// The reply text of a symbol-level match: where the symbol is defined, its
// documentation and arguments, and where else a symbol of that name is.
Json symbol_answer(const Json& match) {
  // Missing fields fall back to "" for file and symbol, "symbol" for the type and "?" for the line
  // range.
  const std::string file = text_of(member(match, "file", nullptr), "");
  std::vector<std::string> parts = {fmt::format(
      "`{}` ({}) is defined in {}, lines {}.", text_of(member(match, "symbol", nullptr), ""),
      text_of(member(match, "symbol_type", nullptr), "symbol"), file, text_of(member(match, "line_range", nullptr), "?"))};
  const Json doc = member(match, "docstring", nullptr);
  // The docstring is cut to its first 600 characters.
  if (json_truthy(doc)) parts.push_back("\n" + text::first_chars(json_to_text(doc), 600));
  const Json args = member(match, "args", nullptr);
  if (args.is_array() && !args.empty()) {
    std::vector<std::string> names;
    for (const Json& a : args) names.push_back(json_to_text(a));
    parts.push_back("\nArguments: " + text::join(names, ", "));
  }
  const Json summary = member(match, "file_summary", nullptr);
  if (json_truthy(summary)) parts.push_back("\nFile: " + json_to_text(summary));
  const Json others = member(match, "other_definitions", Json::array());
  if (others.is_array() && !others.empty()) {
    std::vector<std::string> places;
    for (const Json& o : others) {
      places.push_back(fmt::format("{}:{}", text_of(member(o, "file", nullptr), "?"),
                                   text_of(member(o, "line_start", nullptr), "?")));
    }
    parts.push_back("\nAlso defined in: " + text::join(places, ", "));
  }
  Json out = Json::object();
  // Later parts already start with "\n", so joining with "\n" puts a blank line before each of
  // them.
  out["response"] = text::join(parts, "\n");
  // The filename is what follows the last '/', or the whole path when there is none.
  const std::size_t slash = file.rfind('/');
  Json cited = Json{{"path", file},
                    {"filename", slash == std::string::npos ? file : file.substr(slash + 1)},
                    {"summary", summary.is_null() ? Json("") : summary},
                    {"relevance", member(match, "estimated_tokens", 0)}};
  // The lines the answer stands for (what it saves reading).
  for (const char* key : {"line_start", "line_end"}) {
    const Json line = member(match, key, nullptr);
    // Without integer bounds, tokens_saved_by_reply counts the whole file as saved reading.
    if (line.is_number_integer()) cited[key] = line;
  }
  out["context_files"] = Json::array({std::move(cited)});
  return out;
}

// True when the decision is an escalation because no small model answered
// (no key, no local model, or every attempt failed), not a model's choice.
bool no_model_answered(const Json& decision) {
  // The service must equal "EXTERNAL_ESCALATION" as a string; any other value or type means a
  // model chose.
  if (member(decision, "service", nullptr) != "EXTERNAL_ESCALATION") return false;
  // The mere presence of gemma_error marks the failure, whatever its value.
  if (decision.contains("gemma_error")) return true;
  const Json reason = member(decision, "reason", nullptr);
  return reason.is_string() && reason.get<std::string>().starts_with("Remote orchestrator error");
}

// The reply of a code answer: its text, and the files it cites.
Json code_answer_reply(const search::CodeAnswer& a) {
  // Code answers cite whole files with an empty summary and relevance 0; no line ranges are set,
  // so savings count each file in full.
  Json files = Json::array();
  for (const std::string& path : a.cited_files) {
    const auto slash = path.rfind('/');
    files.push_back({{"path", path},
                     {"filename", slash == std::string::npos ? path : path.substr(slash + 1)},
                     {"summary", ""},
                     {"relevance", 0}});
  }
  return Json{{"response", a.text}, {"context_files", std::move(files)}};
}

// With no model to decide, the index answers: a question that names an
// indexed symbol (by a word that looks like code) or an existing project
// path; then usage, reading, outline, listing and concept questions through
// the search index. Returns false, leaving the reply alone, when nothing in
// the index is relevant.
bool answer_from_index(const RoutedQuery& q, const Json& decision, Json& reply) {
  Json answer;
  std::string how;
  const search::Question question = search::understand(q.instruction);
  // Only definition and explanation questions with a subject try a symbol lookup.
  const bool names_symbol =
      (question.intent == search::Intent::definition || question.intent == search::Intent::explanation) &&
      !question.subject.empty();
  // The records are referenced through a pointer, which is null when the query has no index.
  const search::CodeBase code{q.index_files ? &*q.index_files : nullptr, paths::project_root()};
  Json match;
  if (names_symbol) {
    // The search index, once it has taken these records, finds the symbols
    // of a name without scanning them all.
    const auto lookup = search::index_lookups(code, /*sync=*/false).names;
    // The subject is a name: marked as code, so that a capitalised word in first place is taken too.
    match = CodebaseIndexer::symbol_match_in(q.index_files, Json("`" + question.subject + "`"), {}, lookup);
  }
  // Tried in order and the first that succeeds wins: symbol match, search answer, then a project
  // path named in the instruction.
  if (!match.is_null()) {
    answer = symbol_answer(match);
    how = "symbol " + text_of(member(match, "symbol", nullptr), "");
  } else if (const auto found = search::answer_question(code, q.instruction, q.max_tokens)) {
    answer = code_answer_reply(*found);
    how = std::string("a ") + search::intent_name(question.intent) + " question (" + found->kind + ")";
  } else if (const auto path = named_project_path(q.instruction, paths::project_root())) {
    // A path answer cites no files; it counts as answered only through model "code_index" below,
    // and with no citations it saves 0.
    answer = Json{{"response", open_file(*path)}, {"context_files", Json::array()}};
    how = "path " + *path;
  } else {
    return false;
  }
  kLog.info(fmt::format("No small model available; answered from the code index ({})", how));
  Json routing = Json::object();
  routing["service"] = "SMART_CONTEXT";
  routing["confidence"] = 1.0;
  routing["reason"] = "No small model available; the question names " + how + ", answered from the code index";
  routing["suggested_cta"] = nullptr;
  // The escalation the index answered for is kept under routing_decision.escalation.
  routing["escalation"] = decision;
  reply["response"] = answer["response"];
  reply["context_files"] = answer["context_files"];
  reply["model"] = "code_index";
  reply["gemma_used"] = false;
  reply["service"] = "SMART_CONTEXT";
  reply["routing_decision"] = std::move(routing);
  Json step = Json::object();
  step["step"] = "index_answer";
  step["reason"] = "no small model available";
  step["outcome"] = "answer_returned";
  reply["processing_steps"].push_back(step);
  // With model set to "code_index", reply_answered accepts this reply, so it is recorded as
  // SMART_CONTEXT.
  meter_reply(reply, "SMART_CONTEXT", q.instruction, q.start, routed_tokens_saved("SMART_CONTEXT", reply),
              "Failed to track metrics");
  return true;
}

// The decision kind a routing decision teaches the pattern engine. An
// escalation teaches nothing: its reply has no answer to remember.
std::string decision_kind(const Json& service) {
  // Escalations and any unknown service map to "fallback".
  if (service == "SMART_CONTEXT" || service == "MINI_RAG_ANSWER") return "answer";
  if (service == "CTA_DIRECT" || service == "MINI_RAG_CTA") return "cta";
  return "fallback";
}

Json interceptor_decision(const std::string& service, const Json& confidence, const std::string& reason,
                          const Json* suggested_cta) {
  Json d = Json::object();
  d["service"] = service;
  d["confidence"] = confidence;
  d["reason"] = reason;
  // suggested_cta is set only when a name is given; gemma_raw stays empty, so record_metrics later
  // finds no usage and meters 0 prompt and completion tokens.
  if (suggested_cta) d["suggested_cta"] = *suggested_cta;
  d["gemma_raw"] = Json::object();
  d["gemma_raw_text"] = "";
  d["gemma_model"] = "interceptor";
  return d;
}

// Replies with the interceptor's answer (no learning, no completion line).
void answer_from_interceptor(const RoutedQuery& q, const Json& result, Json& reply) {
  // Defaults: confidence 0.8, source "interceptor"; the source becomes the reply's model.
  const Json confidence = member(result, "confidence", 0.8);
  const Json content = member(result, "content", nullptr);
  const Json source = member(result, "source", "interceptor");
  reply["model"] = source;
  reply["gemma_used"] = false;
  Json step = Json::object();
  step["step"] = "interceptor_answer";
  step["pattern_id"] = member(result, "pattern_id", nullptr);
  step["confidence"] = confidence;
  step["outcome"] = "answer_returned";

  // A learned entry whose answer is the placeholder is answered from the index.
  if (content == kSmartContextPlaceholder && source == "mini_rag_cache") {
    const Json answer = smart_context_answer(q.index_files, q.instruction);
    reply["response"] = answer["response"];
    reply["context_files"] = answer["context_files"];
    reply["service"] = "SMART_CONTEXT";
    reply["routing_decision"] = interceptor_decision("SMART_CONTEXT", confidence, "Interceptor found cached answer", nullptr);
    reply["processing_steps"].push_back(step);
    // Placeholder answers are metered as SMART_CONTEXT from the cited files; others below as
    // MINI_RAG_ANSWER with the word-count estimate.
    meter_reply(reply, "SMART_CONTEXT", q.instruction, q.start, routed_tokens_saved("SMART_CONTEXT", reply),
                "Failed to track interceptor answer metrics");
    return;
  }

  // A result without content leaves the response null, which meter_reply does not check for this
  // service.
  reply["response"] = content;
  reply["service"] = "MINI_RAG_ANSWER";
  reply["routing_decision"] = interceptor_decision("MINI_RAG_ANSWER", confidence, "Interceptor found cached answer", nullptr);
  reply["processing_steps"].push_back(step);
  meter_reply(reply, "MINI_RAG_ANSWER", q.instruction, q.start, calculate_minirag_tokens_saved(q.instruction),
              "Failed to track interceptor answer metrics");
}

void learn_decision(MiniRAGInterceptor& interceptor, const RoutedQuery& q, const Json& decision) {
  try {
    GemmaRecommendation rec;
    rec.decision = decision_kind(member(decision, "service", nullptr));
    rec.content = nullptr;
    rec.cta_name = member(decision, "suggested_cta", nullptr);
    rec.cta_args = Json::object();
    const Json confidence = member(decision, "confidence", 0.0);
    // A confidence that cannot be converted is learned as 0.0 with a warning; the recommendation
    // is still learned.
    try {
      rec.confidence = to_float(confidence);
    } catch (const std::exception&) {
      kLog.warning(fmt::format("Routing confidence {} is not a number; learned as 0.0", confidence.dump()));
      rec.confidence = 0.0;
    }
    rec.reasoning = member(decision, "reason", "");
    rec.suggested_pattern = nullptr;
    interceptor._learn_from_gemma_recommendation(q.instruction, rec);
    emit_trace(kLog, "🧠", timefmt::now_epoch(), q.trace_id, "LEARNING_TRIGGERED",
               "Query: " + text::first_chars(q.instruction, 50));
  } catch (const std::exception& e) {
    kLog.debug(fmt::format("Pattern learning failed (non-critical): {}", e.what()));
  }
}

// Runs the decision's action and puts its result into the reply.
void run_action(const RoutedQuery& q, const Json& decision, Json& reply, const char* error_tail) {
  // Read before the try so the error text can name the action.
  const Json suggested = member(decision, "suggested_cta", nullptr);
  try {
    const Json result = _auto_execute_suggested_cta(decision, q.instruction);
    // A falsy response leaves the reply exactly as it was.
    if (!json_truthy(member(result, "response", nullptr))) return;
    reply["response"] = result["response"];
    const Json files = member(result, "context_files", nullptr);
    reply["context_files"] = files.is_null() ? Json::array() : files;
    reply["suggested_next_query"] = member(result, "suggested_next_query", nullptr);
    // This flag lets reply_answered judge the action's text with action_result_failed.
    reply["cta_executed"] = true;
    reply["cta_name"] = suggested;
    kLog.info(fmt::format("✅ Auto-executed CTA: {}", text_of(suggested)));
    console::print(fmt::format("✅ [DEBUG] Auto-executed CTA: {}", text_of(suggested)));
  } catch (const std::exception& e) {
    kLog.warning(fmt::format("CTA auto-execution failed (non-fatal): {}", e.what()));
    // The error text becomes the response without cta_executed or context_files being set here, so
    // such a reply counts as unanswered.
    reply["response"] =
        fmt::format("I tried to execute '{}' but encountered an error: {}. {}", text_of(suggested, "None"), e.what(),
                    error_tail);
  }
}

void act_on(const RoutedQuery& q, const Json& decision, Json& reply) {
  const Json service = member(decision, "service", nullptr);
  const Json suggested = member(decision, "suggested_cta", nullptr);
  if (service == "SMART_CONTEXT") {
    // The string "null" counts as no suggestion, like an empty or null value.
    if (json_truthy(suggested) && suggested != "null") {
      run_action(q, decision, reply, "Could you rephrase your question or be more specific?");
    } else {
      kLog.info("✅ FIX #3: No CTA suggested, using smart context analysis");
      const Json answer = smart_context_answer(q.index_files, q.instruction);
      reply["response"] = answer["response"];
      reply["context_files"] = answer["context_files"];
    }
  } else if (service == "CTA_DIRECT" && json_truthy(suggested)) {
    run_action(q, decision, reply, "Could you rephrase your question?");
  }
}

void log_token_usage(const RoutedQuery& q, const Json& decision, Json& reply) {
  // Only decisions that carry token_usage_data are logged.
  if (!decision.is_object() || !decision.contains("token_usage_data")) return;
  try {
    const Json entry = ensure_metrics_tracker()->log_token_usage(decision["token_usage_data"], q.trace_id);
    // Verified only when the entry holds exactly true.
    const bool verified = member(entry, "optimization_verified", false) == true;
    emit_trace(kLog, "💰", timefmt::now_epoch(), q.trace_id, "TOKEN_LOGGED",
               fmt::format("{} tokens, gap: {}{}", text_of(member(entry, "total_tokens", nullptr), "None"),
                           text_of(member(entry, "completion_gap", nullptr), "None"), verified ? " ✅ VERIFIED" : ""));
    Json logged = Json::object();
    logged["total_tokens"] = member(entry, "total_tokens", nullptr);
    logged["completion_gap"] = member(entry, "completion_gap", nullptr);
    logged["provider"] = member(entry, "provider_name", nullptr);
    logged["model"] = member(entry, "model", nullptr);
    reply["token_usage_logged"] = logged;
  } catch (const std::exception& e) {
    // A failing log is a warning; the reply just lacks token_usage_logged.
    kLog.warning(fmt::format("Failed to log token usage: {}", e.what()));
  }
}

bool is_test_question(const std::string& instruction) {
  const std::string lower = text::lower(instruction);
  // Matched as substrings of the lowercased instruction.
  for (const char* q : {"show me readme", "explain function analyze_spec", "strategy for testing"}) {
    if (lower.find(q) != std::string::npos) return true;
  }
  return false;
}

long long usage_count(const Json& usage, const char* key) {
  const Json v = member(usage, key, 0);
  // Missing or non-numeric counts read as 0.
  return v.is_number() ? v.get<long long>() : 0;
}

void record_metrics(const RoutedQuery& q, const Json& decision, Json& reply) {
  const Json service = member(decision, "service", nullptr);
  // Every other service, MINI_RAG types included, is metered as EXTERNAL_ESCALATION, for which
  // routed_tokens_saved gives 0.
  const std::string type = service == "CTA_DIRECT" || service == "SMART_CONTEXT" ? service.get<std::string>()
                                                                                 : "EXTERNAL_ESCALATION";
  const Json raw = member(decision, "gemma_raw", nullptr);
  // Prompt and completion counts come from gemma_raw.usage when present, else both are 0.
  const Json usage = raw.is_object() && raw.contains("usage") ? raw["usage"] : Json();
  meter_reply(reply, type, q.instruction, q.start, routed_tokens_saved(type, reply), "Failed to track metrics",
              usage_count(usage, "prompt_tokens"), usage_count(usage, "completion_tokens"));
}

}  // namespace

Json smart_context_answer(const std::optional<FileRecords>& index_files, const std::string& instruction) {
  Json out = Json::object();
  // Set first, so every early return and the error path give the clarification text.
  out["response"] = clarification_text();
  out["context_files"] = Json::array();
  try {
    const search::CodeBase code{index_files ? &*index_files : nullptr, paths::project_root()};
    const Json ctx = CodebaseIndexer::smart_context_in(index_files, Json(instruction), code.root,
                                                       search::index_lookups(code, /*sync=*/true));
    // A falsy context or one of type "error" keeps the clarification.
    if (!json_truthy(ctx) || member(ctx, "type", nullptr) == "error") return out;
    // A symbol match answers in the same form as the no-model index path.
    if (member(ctx, "type", nullptr) == "symbol_match") return symbol_answer(ctx);
    const Json all = member(ctx, "files", Json::array());
    Json files = Json::array();
    if (all.is_array()) {
      for (const Json& f : all) {
        // At most five files are listed, but the heading counts them all: 12 found gives "Found 12
        // relevant files" with five listed.
        if (files.size() == 5) break;
        Json record = Json::object();
        record["path"] = member(f, "path", nullptr);
        record["filename"] = member(f, "filename", nullptr);
        const Json summary = member(f, "summary", nullptr);
        record["summary"] = summary.is_null() ? Json("") : summary;
        const Json relevance = member(f, "relevance", nullptr);
        record["relevance"] = relevance.is_null() ? Json(0) : relevance;
        files.push_back(std::move(record));
      }
    }
    // With no file to list, the response becomes the no-files text and context_files stays empty.
    if (files.empty()) {
      out["response"] = no_files_text();
      return out;
    }
    std::vector<std::string> parts = {"Based on the codebase analysis:",
                                      fmt::format("\n\nFound {} relevant files:", all.size())};
    for (const Json& f : files) {
      parts.push_back(fmt::format("\n- **{}** ({})", text_of(f["filename"], "None"), text_of(f["path"], "None")));
      if (json_truthy(f["summary"])) parts.push_back("  " + json_to_text(f["summary"]));
    }
    const Json summary = member(ctx, "summary", nullptr);
    if (json_truthy(summary)) parts.push_back("\n\n" + json_to_text(summary));
    out["response"] = text::join(parts, "\n");
    kLog.info(fmt::format("✅ FIX #3: Smart context returned {} relevant files", files.size()));
    out["context_files"] = std::move(files);
  } catch (const std::exception& e) {
    kLog.error(fmt::format("Smart context analysis failed: {}", e.what()));
    out["response"] = clarification_text();
    out["context_files"] = Json::array();
  }
  return out;
}

void route_query(const RoutedQuery& q, Json& reply) {
  emit_trace(kLog, "🧐", timefmt::now_epoch(), q.trace_id, "GEMMA_FALLBACK",
             "No MiniRAG match, proceeding to Gemma Maître D'");

  // Interceptor hand-off; when it gives up or fails, the router decides.
  std::unique_ptr<MiniRAGInterceptor> interceptor;
  Json decision;
  // Filled only when the adapter reports no local model, and later appended to a nothing-found
  // response.
  std::string model_not_present;  // how to get a local model, when none is here
  try {
    std::shared_ptr<SmallModelAdapter> adapter;
    try {
      // A model still to be downloaded is fetched in the background (when
      // the settings allow it); this query goes on without it.
      adapter = get_gemma_local_adapter(q.gemma_settings, ModelDownload::kInBackground);
    } catch (const LocalModelNotPresent& e) {
      model_not_present = e.what();
      kLog.warning("GemmaLocalAdapter not available for interceptor");
    } catch (const LocalModelUnavailable&) {
      kLog.warning("GemmaLocalAdapter not available for interceptor");
    }
    // Thrown into the outer catch, which hands the query to the orchestrator.
    if (!q.engine) throw std::runtime_error("no pattern engine instance");
    interceptor = std::make_unique<MiniRAGInterceptor>(q.engine, get_config().config(), adapter);
    const Json result = interceptor->process_request(q.instruction);
    const Json type = member(result, "type", nullptr);
    const Json name = member(result, "cta_name", nullptr);
    // Whitelisting is checked on the recommended name whatever the result type; it matters only
    // for "cta".
    const bool whitelisted = interceptor->is_whitelisted(name);
    if (type == "cta" && whitelisted) {
      decision = interceptor_decision("CTA_DIRECT", member(result, "confidence", 0.8),
                                      "Interceptor recommended CTA: " + text_of(name), &name);
    } else if (type == "cta") {
      // The interceptor refused the action; it is not run behind its back.
      kLog.warning(fmt::format("Interceptor CTA {} is not whitelisted; routing the query instead", text_of(name)));
      decision = _gemma_orchestrator(q.instruction, q.indexer, q.trace_id);
    } else if (type == "answer") {
      answer_from_interceptor(q, result, reply);
      return;
    } else {
      decision = _gemma_orchestrator(q.instruction, q.indexer, q.trace_id);
    }
  } catch (const std::exception& e) {
    kLog.warning(fmt::format("Interceptor failed, falling back to direct orchestrator: {}", e.what()));
    decision = _gemma_orchestrator(q.instruction, q.indexer, q.trace_id);
  }

  // Answered from the index when no model could decide; not learned, since
  // no model chose it.
  const bool no_model = no_model_answered(decision);
  // A successful index answer ends the query here; answer_from_index has already metered it, and
  // nothing is learned.
  if (no_model && answer_from_index(q, decision, reply)) {
    emit_trace(kLog, "✅", timefmt::now_epoch(), q.trace_id, "QUERY_COMPLETE",
               fmt::format("SMART_CONTEXT | {:.2f}s", timefmt::now_epoch() - q.start));
    return;
  }
  // An escalation for want of a model says so, rather than answering nothing.
  if (no_model) {
    emit_trace(kLog, "🚨", timefmt::now_epoch(), q.trace_id, "EXTERNAL_ESCALATION",
               "Both Gemma models failed, escalating to external LLM", log::Level::warning);
    reply["response"] = search::nothing_found_text();
    if (!model_not_present.empty()) reply["response"] = reply["response"].get<std::string>() + " " + model_not_present + ".";
  }
  // Runs for every remaining decision while an interceptor exists; escalations reach the engine as
  // "fallback".
  if (interceptor) learn_decision(*interceptor, q, decision);

  const Json service = member(decision, "service", nullptr);
  const std::string service_text = text_of(service);
  console::print("✅ [DEBUG] Routing decision completed: " + service_text);
  const Json gemma_raw = member(decision, "gemma_raw", Json::object());
  const Json gemma_raw_text = member(decision, "gemma_raw_text", "");
  // Decisions without these fields get an empty object, empty text and "remote_270m".
  const Json gemma_model = member(decision, "gemma_model", "remote_270m");
  reply["routing_decision"] = decision;
  reply["service"] = service.is_null() ? Json("unknown") : service;
  reply["gemma_classification"] = gemma_raw;
  reply["gemma_raw_text"] = gemma_raw_text;
  // gemma_used holds the model name here, not a boolean.
  reply["gemma_used"] = gemma_model;
  Json step = Json::object();
  step["step"] = "gemma_routing";
  step["service"] = service;
  step["confidence"] = member(decision, "confidence", nullptr);
  step["reason"] = member(decision, "reason", nullptr);
  step["gemma_raw"] = gemma_raw;
  step["gemma_raw_text"] = gemma_raw_text;
  step["gemma_model"] = gemma_model;
  reply["processing_steps"].push_back(step);

  // Must run before record_metrics, whose savings estimate reads the response, context_files and
  // cta_executed set here.
  act_on(q, decision, reply);
  log_token_usage(q, decision, reply);
  // Test questions are logged in addition; the route is otherwise the same.
  if (is_test_question(q.instruction)) _log_gemma_enhanced_test(q.instruction, decision, reply);
  record_metrics(q, decision, reply);

  // Measured from the query's start, so it covers interceptor, routing, action and metering.
  const double elapsed = timefmt::now_epoch() - q.start;
  emit_trace(kLog, "✅", timefmt::now_epoch(), q.trace_id, "QUERY_COMPLETE",
             fmt::format("{} | {:.2f}s", service_text, elapsed));
}

}  // namespace brivet
