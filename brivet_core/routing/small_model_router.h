// The small-model router: asks a small hosted model (Gemma 3 4B, then Qwen,
// both through OpenRouter) to classify a question as CTA_DIRECT,
// SMART_CONTEXT or EXTERNAL_ESCALATION, and returns the routing decision
// record. Never throws: at worst the decision is EXTERNAL_ESCALATION.
// Also writes the enhanced routing test log.
#pragma once

#include <string>

#include "util/json_io.h"

namespace brivet {

class CodebaseIndexer;

// `indexer` is accepted and not used; an empty `trace_id` means none.
Json _gemma_orchestrator(const std::string& instruction, const CodebaseIndexer* indexer, const std::string& trace_id);

// One attempt each: a decision with success true, or {success false, reason}.
Json _try_remote_gemma_4b(const std::string& instruction, const std::string& trace_id);
Json _try_remote_qwen_4b(const std::string& instruction, const std::string& trace_id);

// The classification prompt for an instruction (trimmed inside).
std::string classification_prompt(const std::string& instruction);

// Appends one entry to "logs/gemma_enhanced_test_log.jsonl" under the
// current directory; failures are logged, never thrown.
void _log_gemma_enhanced_test(const std::string& user_query, const Json& routing_decision, const Json& response_data);

}  // namespace brivet
