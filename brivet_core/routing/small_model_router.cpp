/*
 * Asks a remote chat model on OpenRouter to sort a user instruction into one of three services
 * (CTA_DIRECT, SMART_CONTEXT, EXTERNAL_ESCALATION), with an optional action name, and returns that
 * as a decision record. _gemma_orchestrator makes the kGemma attempt first and then the kQwen
 * attempt, and falls back to an escalation record when neither succeeds. Each attempt runs
 * run_attempt, then call_model, then extract_answer. Named failures travel as AttemptFailure and
 * come back as {success:false, reason} records. A successful decision carries the parsed model
 * JSON, the raw text and the token usage built by token_usage_data. _log_gemma_enhanced_test
 * appends one entry per query to a log file, and a function-local mutex serializes those writes.
 */
#include "brivet_core/routing/small_model_router.h"

#include <fmt/core.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "brivet_core/config.h"
#include "apis/openrouter.h"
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

// What differs between the two attempts.
struct Attempt {
  const char* model;
  const char* label;
  const char* reason_prefix;
  const char* gemma_model;
  // Starts the generation id used when the reply has no "id" of its own; the trace id, or "none",
  // is appended to it.
  const char* generation_prefix;
  // When true, token usage is built and its warnings are logged before the answer is parsed, so
  // they appear even if extraction fails. When false, usage is built only after the classification
  // checks pass.
  bool usage_before_extraction;
};

// The first attempt; run_attempt recognises it by address, not by value.
constexpr Attempt kGemma{"google/gemma-3-4b-it:free", "Gemma-4B", "Remote Gemma-3-4B", "openrouter_gemma_4b",
                         "trace-", false};
constexpr Attempt kQwen{"qwen/qwen-2.5-72b-instruct", "Qwen-4B", "Remote Qwen-4B", "openrouter_qwen_4b",
                        "trace-qwen-", true};

// The outcomes of an attempt that are not a decision.
struct AttemptFailure {
  // Thrown for expected failures (HTTP error, no JSON, bad JSON). run_attempt turns it into a
  // failure record without trying another model.
  std::string reason;
};

Json failure(const std::string& reason) { return Json{{"success", false}, {"reason", reason}}; }

// A token count from a usage object; anything but a number counts 0.
long long count(const Json& object, const char* key) {
  const auto it = object.find(key);
  // A missing or null member counts 0 silently; only other non-number types log a warning.
  if (it == object.end() || it->is_null()) return 0;
  if (it->is_number()) return it->get<long long>();
  kLog.warning(fmt::format("OpenRouter usage member {} is not a number; counted as 0", key));
  return 0;
}

bool has_number(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key].is_number();
}

Json token_usage_data(const Json& reply, const Attempt& attempt, const std::string& trace_id) {
  const Json usage = reply.contains("usage") && reply["usage"].is_object() ? reply["usage"] : Json::object();
  const Json details =
      reply.contains("usage_details") && reply["usage_details"].is_object() ? reply["usage_details"] : Json::object();
  const long long prompt = count(usage, "prompt_tokens");
  const long long completion = count(usage, "completion_tokens");
  // The native counts fall back to the OpenRouter counts when usage_details lacks a number, so the
  // gap below is then 0.
  const long long native_prompt = has_number(details, "native_prompt_tokens") ? count(details, "native_prompt_tokens")
                                                                              : prompt;
  const long long native_completion =
      has_number(details, "native_completion_tokens") ? count(details, "native_completion_tokens") : completion;
  Json d = Json::object();
  d["provider"] = "OpenRouter";
  d["model"] = reply.contains("model") ? reply["model"] : Json(attempt.model);
  // For example, kQwen with an empty trace id and no reply "id" gives "trace-qwen-none".
  d["generation_id"] = reply.contains("id") ? reply["id"]
                                            : Json(attempt.generation_prefix + (trace_id.empty() ? "none" : trace_id));
  d["usage"] = usage;
  d["usage_details"] = details;
  d["raw_response"] = reply;
  d["openrouter_tokens_prompt"] = prompt;
  d["openrouter_tokens_completion"] = completion;
  d["native_tokens_prompt"] = native_prompt;
  d["native_tokens_completion"] = native_completion;
  // For example, completion 120 and native completion 100 give a gap of 20; the value can be
  // negative.
  d["completion_gap"] = completion - native_completion;
  return d;
}

// The model's text: choices[0].message.content, else the whole reply.
std::string generated_text(const Json& reply) {
  std::optional<std::string> text = first_choice_text(reply);
  return text ? std::move(*text) : dump_json_line(reply);
}

// Parses the JSON answer out of the generated text (see the failure reasons).
Json extract_answer(const std::string& text, const Attempt& attempt) {
  const std::string trimmed = text::trim(text);
  std::string_view candidate;
  // A reply starting with '{' after trimming is parsed whole, trailing text included. Something
  // like "Sure: {...}" goes through brace_stretch instead.
  if (!trimmed.empty() && trimmed.front() == '{') {
    candidate = trimmed;
  } else {
    if (text.find('{') == std::string::npos) {
      throw AttemptFailure{fmt::format("No JSON found in {} response", attempt.label)};
    }
    candidate = brace_stretch(text).value_or(std::string_view());  // empty without a closing brace
  }
  // Both an empty candidate and malformed JSON end here, and both become an AttemptFailure naming
  // the attempt's label.
  try {
    return parse_json(candidate);
  } catch (const std::exception& e) {
    console::print(fmt::format("❌ [DEBUG] {} JSON parse failed: {}", attempt.label, e.what()));
    console::print(fmt::format("❌ [DEBUG] Raw response: '{}'", text));
    throw AttemptFailure{fmt::format("{} JSON parse failed: {}", attempt.label, e.what())};
  }
}

// Steps after the key lookup. Throws AttemptFailure for the named failures
// and anything else for unexpected errors.
Json call_model(const std::string& key, const std::string& instruction, const std::string& trace_id,
                const Attempt& attempt) {
  ChatRequest request;
  request.model = attempt.model;
  request.prompt = classification_prompt(instruction);
  request.max_tokens = 200;
  request.temperature = 0.1;
  request.top_p = 0.1;
  const HttpResponse response = openrouter_chat(key, request);
  console::print(fmt::format("📡 [DEBUG] OpenRouter {} API response status: {}", attempt.label, response.status));
  // A non-200 status is a named failure, so the orchestrator, not run_attempt, moves on to the
  // next model.
  if (response.status != 200) {
    console::print(fmt::format("❌ [DEBUG] OpenRouter {} API error: {} - {}", attempt.label, response.status,
                               text::repair_utf8(response.body)));
    throw AttemptFailure{fmt::format("{} API error: {}", attempt.label, response.status)};
  }
  const Json reply = response.json();
  // Unexpected errors like this one, unlike AttemptFailure, make a kGemma attempt hand over to
  // kQwen inside run_attempt.
  if (!reply.is_object()) throw std::runtime_error("the reply is not a JSON object");
  console::print(fmt::format("📡 [DEBUG] OpenRouter {} raw response: {}", attempt.label, dump_json_line(reply)));
  const std::string text = generated_text(reply);
  console::print(fmt::format("📄 [DEBUG] {} generated text: '{}...'", attempt.label, text::first_chars(text, 300)));

  Json usage;
  if (attempt.usage_before_extraction) usage = token_usage_data(reply, attempt, trace_id);
  const Json parsed = extract_answer(text, attempt);
  console::print(fmt::format("✅ [DEBUG] {} JSON parsed successfully: {}", attempt.label, dump_json_line(parsed)));
  if (!parsed.is_object()) throw std::runtime_error("the model's JSON is not an object");

  // A missing classification becomes "", which the check below maps to EXTERNAL_ESCALATION.
  const Json classification = parsed.value("classification", Json(""));
  if (!classification.is_string()) throw std::runtime_error("'classification' is not text");
  std::string service = classification.get<std::string>();
  // Upper-casing lets "smart_context" match, while a combined value such as
  // "CTA_DIRECT|SMART_CONTEXT" still falls to EXTERNAL_ESCALATION.
  for (char& c : service) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (service != "CTA_DIRECT" && service != "SMART_CONTEXT" && service != "EXTERNAL_ESCALATION") {
    service = "EXTERNAL_ESCALATION";
  }
  const Json cta = parsed.value("cta", Json());
  // The literal string "null" that the prompt allows is treated like a falsy or absent cta, so
  // suggested_cta becomes JSON null.
  const bool no_action = !json_truthy(cta) || cta == Json("null");
  if (!attempt.usage_before_extraction) usage = token_usage_data(reply, attempt, trace_id);

  Json d = Json::object();
  d["service"] = service;
  // The confidence is copied as given; 0.5 is used only when the member is absent.
  d["confidence"] = parsed.value("confidence", Json(0.5));
  d["reason"] = fmt::format("{} classified as {}", attempt.reason_prefix, service);
  d["suggested_cta"] = no_action ? Json() : cta;
  d["gemma_raw"] = parsed;
  d["gemma_raw_text"] = text;
  d["gemma_model"] = attempt.gemma_model;
  d["token_usage_data"] = usage;
  d["success"] = true;
  return d;
}

Json run_attempt(const std::string& instruction, const std::string& trace_id, const Attempt& attempt) {
  // The check compares addresses, so only the kGemma object itself counts as the first attempt.
  const bool gemma = &attempt == &kGemma;
  if (gemma) {
    emit_trace(kLog, "🤖", timefmt::now_epoch(), trace_id, "GEMMA_API_CALL", "Sending to Gemma-3-4B");
  } else {
    console::print("🔄 Sending to Qwen-4B (OpenRouter)...");
  }
  const auto key = get_config().get_openrouter_key();
  // A missing key returns a failure record directly, with no exception and no switch of model.
  if (!key) {
    console::print("❌ [DEBUG] OpenRouter API key not found (set OPENROUTER_API_KEY or run BYOK setup)");
    return failure("OpenRouter token not found");
  }
  try {
    return call_model(*key, instruction, trace_id, attempt);
  } catch (const AttemptFailure& f) {
    return failure(f.reason);
  } catch (const std::exception& e) {
    // The handover to kQwen passes an empty trace id, so its usage gets a generation id ending in
    // "none" unless the reply has one.
    if (gemma) {
      console::print(fmt::format("🚨 [DEBUG] REMOTE Gemma-3-4B failed, trying Qwen fallback: {}", e.what()));
      return run_attempt(instruction, "", kQwen);
    }
    console::print(fmt::format("🚨 [DEBUG] REMOTE Qwen-4B failed: {}", e.what()));
    return failure(fmt::format("Remote Qwen-4B error: {}", e.what()));
  }
}

// Only a "success" member equal to true counts; escalation records have no such member and so
// never succeed.
bool succeeded(const Json& result) { return result.value("success", false) == true; }

// Confidence 0 and a null action mark a decision the model did not make.
Json escalation(const std::string& reason) {
  Json d = Json::object();
  d["service"] = "EXTERNAL_ESCALATION";
  d["confidence"] = 0.0;
  d["reason"] = reason;
  d["suggested_cta"] = nullptr;
  return d;
}

}  // namespace

// The instruction is trimmed and placed in quotes, and the lines are joined with newlines; the
// prompt asks for one action name, or "null", per answer.
std::string classification_prompt(const std::string& instruction) {
  return text::join(
      {"You are Brivet's classifier. Return ONLY valid JSON:", "",
       R"({"classification": "CTA_DIRECT|SMART_CONTEXT|EXTERNAL_ESCALATION", "cta": "run_tests|open_file|search_symbols|get_repo_stats|null", "confidence": 0.0})",
       "", R"(CRITICAL RULES FOR "cta" FIELD:)",
       R"(- "cta" must be EXACTLY ONE of: run_tests, open_file, search_symbols, get_repo_stats, null)",
       R"(- Do NOT use pipe-separated values like "search_symbols|open_file")", "- Do NOT use comma-separated values",
       "- Do NOT combine multiple CTAs", "- If multiple CTAs could apply, choose the MOST specific one",
       R"(- Use "null" only if NO CTA applies)", "", "Classify this request:",
       R"(CTA_DIRECT: Commands like "run tests", "show README", "find function")",
       R"(SMART_CONTEXT: Questions like "what does this do?", "explain function")",
       "EXTERNAL_ESCALATION: Complex analysis, strategies, multi-step tasks", "",
       "Request: \"" + text::trim(instruction) + "\"", "", "JSON:"},
      "\n");
}

Json _try_remote_gemma_4b(const std::string& instruction, const std::string& trace_id) {
  return run_attempt(instruction, trace_id, kGemma);
}

Json _try_remote_qwen_4b(const std::string& instruction, const std::string& trace_id) {
  return run_attempt(instruction, trace_id, kQwen);
}

Json _gemma_orchestrator(const std::string& instruction, const CodebaseIndexer*, const std::string& trace_id) {
  try {
    console::print(fmt::format("🤖 [DEBUG] Starting REMOTE Gemma orchestrator with instruction: {}...",
                               text::first_chars(instruction, 50)));
    console::print("🔄 Sending to Gemma-270M (remote API)");
    // The second model is tried whenever the first returns a failure record, whatever the reason.
    Json result = _try_remote_gemma_4b(instruction, trace_id);
    if (succeeded(result)) {
      emit_trace(kLog, "✅", timefmt::now_epoch(), trace_id, "GEMMA_SUCCESS",
                 "Gemma-270M routing: " + json_to_text(result.value("service", Json("unknown"))));
      return result;
    }
    console::print("⚠️ Gemma-270M failed → retrying with Gemma-1B (remote API)");
    result = _try_remote_qwen_4b(instruction, trace_id);
    if (succeeded(result)) {
      console::print("✅ Gemma-1B JSON received");
      return result;
    }
    // Whether the query escalates is decided later: the index may answer it.
    emit_trace(kLog, "⚠️", timefmt::now_epoch(), trace_id, "GEMMA_FAILED", "Both Gemma models failed");
    Json d = escalation("Both remote Gemma models failed");
    d["gemma_error"] = "All remote Gemma attempts failed";
    return d;
  } catch (const std::exception& e) {
    kLog.error(fmt::format("Remote Gemma orchestrator failed: {}", e.what()));
    return escalation(fmt::format("Remote orchestrator error: {}", e.what()));
  }
}

void _log_gemma_enhanced_test(const std::string& user_query, const Json& decision, const Json& reply) {
  // The static mutex is shared by all callers in the process and guards only the directory
  // creation and the append; the entry is built before locking.
  static std::mutex mutex;
  try {
    auto member = [](const Json& object, const char* key, Json fallback) {
      return object.is_object() && object.contains(key) ? object[key] : fallback;
    };
    Json entry = Json::object();
    entry["timestamp"] = static_cast<long long>(timefmt::now_epoch());
    entry["test_type"] = "gemm_enhanced_integration_test";
    entry["user_query"] = user_query;
    entry["gemma_routing_decision"] = decision;
    entry["gemma_raw_classification"] = member(decision, "gemma_raw", Json::object());
    entry["gemma_raw_text_output"] = member(decision, "gemma_raw_text", "");
    entry["final_service"] = member(decision, "service", "unknown");
    entry["confidence"] = member(decision, "confidence", 0.0);
    entry["suggested_cta"] = member(decision, "suggested_cta", nullptr);
    entry["response_model"] = member(reply, "model", "unknown");
    entry["processing_steps"] = member(reply, "processing_steps", Json::array());
    entry["gemma_visible_to_external"] = member(reply, "gemma_classification", Json::object());
    entry["gemma_raw_text_visible"] = member(reply, "gemma_raw_text", "");
    // Only decisions produced by call_model carry "gemma_raw", so failure and escalation records
    // log success false.
    entry["success"] = decision.is_object() && decision.contains("gemma_raw");
    // The entry is written with an indent of 2, so each entry spans several lines of the file.
    const std::string text = dump_json(entry, 2) + "\n";

    std::lock_guard lock(mutex);
    paths::create_data_directories("logs");
    std::ofstream out("logs/gemma_enhanced_test_log.jsonl", std::ios::app | std::ios::binary);
    out << text;
    out.flush();
    // A write failure is thrown here and caught just below, so logging never propagates an error
    // to the caller.
    if (!out) throw std::runtime_error("cannot write logs/gemma_enhanced_test_log.jsonl");
    kLog.info(fmt::format("📊 GEMMA ENHANCED TEST LOGGED: {} → {}", text::first_chars(user_query, 30),
                          json_to_text(member(decision, "service", "unknown"))));
  } catch (const std::exception& e) {
    kLog.error(fmt::format("Failed to log Gemma enhanced test: {}", e.what()));
  }
}

}  // namespace brivet
