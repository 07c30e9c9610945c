// Running the action a routing decision names: the arguments come from the
// question's own words, the output is trimmed for the reply, the files it
// mentions become file references, and a follow-up question is proposed.
// Also repairs decisions that name several actions at once ("a|b", "a, b").
#pragma once

#include <string>
#include <string_view>

#include "util/json_io.h"

namespace brivet {

// The action result record: response, context_files, suggested_next_query.
Json empty_action_result();

// Runs the decision's suggested action for `query` (the trimmed
// instruction). Only "SMART_CONTEXT" and "CTA_DIRECT" decisions run one.
// Never throws for a failing action; throws std::runtime_error when
// suggested_cta is not text.
Json _auto_execute_suggested_cta(const Json& routing_decision, const std::string& query);

// The named arguments of `cta_name` derived from the question.
Json _extract_cta_params(const std::string& query, const std::string& cta_name);

// Cuts the raw result to 2000 characters and adds file references and a
// follow-up question. `query` is not used.
Json _format_cta_result(const std::string& cta_name, const std::string& raw_result, const std::string& query);

// File reference records (path, lines, reason) found in an action's output.
Json _parse_file_references_from_result(const std::string& cta_name, const std::string& result);

}  // namespace brivet
