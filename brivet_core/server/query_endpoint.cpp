/*
 * Answers one POST /query request. read_request turns the body into a QueryRequest, and
 * process_query refreshes the project index and makes sure the metrics tracker exists before it
 * starts timing. It then builds the reply record with new_reply, and both stages fill in that same
 * record. pattern_stage tries the MiniRAG engine first: a confident "cta" or "answer" match
 * completes and meters the reply. Otherwise the engine it built is handed on to route_query with
 * the request's own copy of the model settings. In API-only mode a fixed reply comes back and the
 * body is never read.
 */
#include "brivet_core/server/query_endpoint.h"

#include <fmt/core.h>

#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>

#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/config.h"
#include "brivet_core/actions/ctas.h"
#include "brivet_core/server/http_error.h"
#include "brivet_core/routing/query_bookkeeping.h"
#include "brivet_core/routing/query_routing.h"
#include "brivet_core/metrics/global_metrics_tracker.h"
#include "mini_rag/mini_rag.h"
#include "util/console.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/time_format.h"
#include "util/trace.h"

namespace brivet {
namespace {

const log::Logger kLog("brivet_core.api_server");
// Confidence a match needs before the pattern stage answers by itself; a 0.84 match falls through
// to routing even when its outcome is "cta" or "answer".
constexpr double kPatternStageThreshold = 0.85;

// A processing_steps entry stamped in whole seconds since the epoch.
Json step(std::string_view name) {
  return Json{{"step", name}, {"timestamp", static_cast<long long>(std::time(nullptr))}};
}

// Renders an id or name as text: a string stays as it is, and anything else is dumped as JSON, so
// pattern id 12 reads "12" and a null reads "null".
std::string num(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// What the query sent in: the trimmed instruction and the model settings.
struct QueryRequest {
  std::string instruction;
  // Defaults for an absent or null field, held as Json so an integer or a float from the body is
  // copied through unchanged.
  Json max_tokens = 512;
  Json temperature = 0.3;
};

QueryRequest read_request(const Json& body) {
  QueryRequest req;
  const auto it = body.find("instruction");
  // A null instruction counts as absent. A non-string throws runtime_error rather than HttpError,
  // so it reaches the caller as a 500, not a 400.
  if (it != body.end() && !it->is_null()) {
    if (!it->is_string()) throw std::runtime_error("'instruction' must be a string");
    req.instruction = text::trim(it->get<std::string>());
  }
  // An instruction of only whitespace trims to empty and gets the same 400 as a missing one.
  if (req.instruction.empty()) throw HttpError(400, "Instruction is required");
  // Each field is optional, but when present it must be a number; no range is checked here, so a
  // negative max_tokens is accepted and only handled at the budget conversion below.
  for (auto [name, target] : {std::pair{"max_tokens", &req.max_tokens}, std::pair{"temperature", &req.temperature}}) {
    const auto v = body.find(name);
    if (v == body.end() || v->is_null()) continue;
    if (!v->is_number()) throw std::runtime_error(fmt::format("'{}' must be a number", name));
    *target = *v;
  }
  return req;
}

Json api_only_reply() {
  Json r = Json::object();
  r["service"] = "API_SERVER";
  r["response"] =
      "This is the Brivet API server. Query processing requires the local CLI. Install: npm install -g "
      "brivet && cd your-project && brivet-start";
  r["server_mode"] = "api_only";
  r["hint"] = "This API server handles metrics synchronization and reporting. For code queries, run Brivet locally.";
  return r;
}

// The starting record assumes the local model will answer; the pattern stage overwrites model,
// gemma_used, service and routing_decision when it answers instead.
Json new_reply(const std::string& instruction) {
  Json r = Json::object();
  r["instruction"] = instruction;
  r["timestamp"] = static_cast<long long>(std::time(nullptr));
  r["processing_steps"] = Json::array({step("received")});
  r["gemma_used"] = true;
  r["routing_decision"] = nullptr;
  r["gemma_classification"] = nullptr;
  r["response"] = "";
  r["model"] = "gemma_orchestrator";
  return r;
}

Json routing_decision(std::string_view service, double confidence, const Json& pattern_id, const Json& cta) {
  Json d = Json::object();
  d["service"] = service;
  d["confidence"] = confidence;
  d["reason"] = "MiniRAG matched pattern: " + num(pattern_id);
  d["suggested_cta"] = cta;
  return d;
}

// The pattern stage. Returns true when it answered (reply complete).
bool pattern_stage(const QueryRequest& req, const Json& mini_rag_config,
                   const std::optional<FileRecords>& index_files,
                   Json& reply,
                   double start, const std::string& trace, std::shared_ptr<MiniRAG>& engine) {
  console::print("🧩 [DEBUG] Checking MiniRAG patterns first...");
  // When the engine is disabled, engine stays null and routing runs without one.
  if (!json_truthy(get_config().get("mini_rag.enabled", true))) return false;
  try {
    // The engine is stored through the reference before matching, so the caller can pass it on to
    // routing even when no pattern answers.
    engine = std::make_shared<MiniRAG>(mini_rag_config);
    register_ctas(*engine);
    const MatchResult m = engine->match(req.instruction);
    console::print(fmt::format("🧩 [DEBUG] MiniRAG match result: {}, confidence: {}", m.outcome, Json(m.confidence).dump()));
    console::print(fmt::format("🧩 [DEBUG] Matched pattern: {}", num(m.pattern_id)));

    if (m.outcome == "cta" && m.confidence >= kPatternStageThreshold) {
      // A non-object cta is read as empty: its name then reads "null" and its arguments become an
      // empty object.
      const Json cta = m.cta.is_object() ? m.cta : Json::object();
      const std::string name = cta.contains("name") ? num(cta["name"]) : "null";
      Json args = cta.value("args", Json::object());
      if (args.is_null()) args = Json::object();
      emit_trace(kLog, "🧩", timefmt::now_epoch(), trace, "MINIRAG_CTA",
                 fmt::format("'{}' → '{}' (confidence: {})", num(m.pattern_id), name, Json(m.confidence).dump()));
      std::string result;
      // Only a string name is looked up. An unknown or non-string name produces a "not registered"
      // text instead of an error, and the stage still completes the reply.
      const CtaEntry* entry = cta.contains("name") && cta["name"].is_string() ? engine->find_cta(name) : nullptr;
      if (entry) {
        // Non-object arguments throw before the reply is touched; the catch below logs it and the
        // query goes on to routing.
        if (!args.is_object()) throw std::invalid_argument("CTA arguments must be a mapping");
        result = entry->handler(args);
      } else {
        result = fmt::format("CTA '{}' not registered", name);
      }
      reply["response"] = fmt::format("🧩 MiniRAG CTA '{}' executed:\n{}", name, result);
      reply["model"] = "mini_rag_direct";
      reply["gemma_used"] = false;
      reply["service"] = "MINI_RAG_CTA";
      reply["routing_decision"] = routing_decision("MINI_RAG_CTA", m.confidence, m.pattern_id, cta.value("name", Json()));
      Json s = Json::object();
      s["step"] = "mini_rag_direct";
      s["pattern_id"] = m.pattern_id;
      s["cta_name"] = cta.value("name", Json());
      s["confidence"] = m.confidence;
      s["outcome"] = "cta_executed";
      reply["processing_steps"].push_back(s);
      // An action that found or did nothing answered nothing, and saved nothing.
      const bool answered = !action_result_failed(result);
      // A failed action result is metered as NO_ANSWER with zero tokens saved, though the reply
      // still carries the action's text.
      meter_reply(reply, answered ? "MINI_RAG_CTA" : "NO_ANSWER", req.instruction, start,
                  answered ? calculate_minirag_tokens_saved(req.instruction) : 0, "Failed to track MiniRAG CTA metrics");
      return true;
    }

    if (m.outcome == "answer" && m.confidence >= kPatternStageThreshold) {
      // A matched answer that is not a string, or is blank after trimming, is not used, and the
      // query goes on to routing.
      if (!m.content.is_string() || text::trim(m.content.get<std::string>()).empty()) {
        kLog.warning(fmt::format("MiniRAG matched pattern {} but answer is empty - treating as fallback", num(m.pattern_id)));
        return false;
      }
      emit_trace(kLog, "🧩", timefmt::now_epoch(), trace, "MINIRAG_ANSWER",
                 fmt::format("'{}' (confidence: {})", num(m.pattern_id), Json(m.confidence).dump()));
      // A learned entry holding the placeholder is answered from the index.
      const bool from_index = m.content == kSmartContextPlaceholder;
      const std::string service = from_index ? "SMART_CONTEXT" : "MINI_RAG_ANSWER";
      if (from_index) {
        const Json answer = smart_context_answer(index_files, req.instruction);
        reply["response"] = answer["response"];
        reply["context_files"] = answer["context_files"];
      } else {
        reply["response"] = m.content;
      }
      reply["model"] = "mini_rag_cache";
      reply["gemma_used"] = false;
      reply["service"] = service;
      reply["routing_decision"] = routing_decision(service, m.confidence, m.pattern_id, nullptr);
      Json s = Json::object();
      s["step"] = "mini_rag_direct";
      s["pattern_id"] = m.pattern_id;
      s["confidence"] = m.confidence;
      s["outcome"] = "answer_returned";
      reply["processing_steps"].push_back(s);
      // Tokens saved are estimated from the routed reply for an index answer, and from the
      // instruction alone for a stored answer.
      meter_reply(reply, service, req.instruction, start,
                  from_index ? routed_tokens_saved(service, reply) : calculate_minirag_tokens_saved(req.instruction),
                  "Failed to track MiniRAG answer metrics");
      return true;
    }
  } catch (const std::exception& e) {
    console::print(fmt::format("⚠️ [DEBUG] MiniRAG check failed: {}", e.what()));
    kLog.warning(fmt::format("MiniRAG check failed: {}", e.what()));
  }
  return false;
}

}  // namespace

Json process_query(const Json& body, bool api_only) {
  if (api_only) return api_only_reply();
  // Only an object body is read; an array or a scalar gets a 400 before the instruction is looked
  // at.
  if (!body.is_object()) throw HttpError(400, "Request body must be a JSON object");
  const QueryRequest req = read_request(body);

  // Bookkeeping before the clock starts: the index is brought up to date
  // and the metrics tracker must exist.
  CodebaseIndexer indexer(paths::project_root());
  // The indexer lives on this stack frame; routed.indexer points at it, which holds only because
  // route_query returns before the function ends.
  auto index_files = refresh_query_index(indexer);
  ensure_metrics_tracker();

  const double start = timefmt::now_epoch();
  const std::string trace = ids::trace_id();
  emit_trace(kLog, "🔍", start, trace, "QUERY_START", fmt::format("'{}...'", text::first_chars(req.instruction, 50)));

  BrivetConfig& config = get_config();
  Json mini_rag_config = config.get("mini_rag", Json::object());
  // A null "mini_rag" section becomes an empty configuration rather than reaching the engine as
  // null.
  if (mini_rag_config.is_null()) mini_rag_config = Json::object();

  // The request's own copy of the local model settings.
  Json gemma_settings = config.get("local_engine.gemma", Json::object());
  // A non-object settings entry is discarded, so the request's max_tokens and temperature always
  // have an object to go into.
  if (!gemma_settings.is_object()) gemma_settings = Json::object();
  // The request's values override whatever the configuration sets, and only in this copy.
  gemma_settings["max_tokens"] = req.max_tokens;
  gemma_settings["temperature"] = req.temperature;

  Json reply = new_reply(req.instruction);
  std::shared_ptr<MiniRAG> engine;
  if (pattern_stage(req, mini_rag_config, index_files, reply, start, trace, engine)) return reply;

  RoutedQuery routed;
  routed.instruction = req.instruction;
  routed.gemma_settings = std::move(gemma_settings);
  routed.indexer = &indexer;
  routed.index_files = std::move(index_files);
  routed.engine = std::move(engine);
  routed.start = start;
  routed.trace_id = trace;
  // read_request guarantees a number here. A budget from 1 up to below 1e9 is truncated to a
  // count, so 512 gives 512 and 2.7 gives 2; 0.5, a negative value or 1e9 gives 0.
  const double budget = req.max_tokens.get<double>();
  routed.max_tokens = budget >= 1 && budget < 1e9 ? static_cast<std::size_t>(budget) : 0;
  route_query(routed, reply);
  return reply;
}

}  // namespace brivet
