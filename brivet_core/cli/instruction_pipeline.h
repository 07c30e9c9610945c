// The pipeline behind `brivet query`: answers a plain-English instruction
// in-process in narrated steps (pattern check, a symbol the question names,
// then the local model with a fixed prompt whose reply is scanned for
// suggested actions, which are named but never run, and without a model the
// code index, as the server answers) and records the outcome in the metrics.
#pragma once

#include <string>
#include <vector>

#include "brivet_core/cli/cli_options.h"
#include "util/json_io.h"

namespace brivet {

class CodebaseIndexer;
class MetricsTracker;

// Runs to its end and reports its own failures on standard output; brings
// the index up to date only when a step needs it (a pattern's stored answer
// does not). Returns
// whether the instruction was answered (a pattern's answer or action, a named
// symbol, the local model, or the code index); when nothing answered, the
// last line says so. Only a failure to record the failure itself in the
// metrics escapes.
bool process_brivet_instruction(const std::string& instruction, CodebaseIndexer& indexer,
                                MetricsTracker& tracker, const CliOptions& options);

// The prompt for the local model; `context_result` is the lookup's reply
// (null when there is none), quoted only when it is a symbol-level match.
std::string _create_gemma_prompt(const std::string& instruction, const Json& context_result = nullptr);

// The local model's reply to the prompt, or "Error getting Gemma analysis:
// {error}" when the model cannot be loaded or fails.
std::string _get_gemma_analysis(const std::string& instruction, const Json& context_result,
                                const Json& gemma_settings);

// Whether the instruction asks for analysis (analyze, explain, how, ...).
bool _should_use_gemma(const std::string& instruction, const Json& context_result = nullptr);

// Action names a reply suggests, in a fixed order, each at most once.
std::vector<std::string> _extract_cta_suggestions(const std::string& reply);

// run_tests, search_symbols and get_repo_stats are safe; everything else
// needs approval.
bool _is_safe_cta(const std::string& name);

}  // namespace brivet
