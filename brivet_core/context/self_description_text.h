// The fixed texts of the self-description and of the smart-context
// summaries, kept as data in one place.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "util/json_io.h"

namespace brivet {

// "rules", "sample_commands" and "capabilities" of the self-description:
// what an agent needs to use the system, no more.
const Json& self_description_fixed_sections();

// What a module of the code base is for ("{name} module - specialized
// functionality" for names without a fixed text).
std::string module_purpose(const std::string& name);

// The reply of GET /describe on the hosted (API-only) server, without
// "generated_at".
const Json& api_only_description();

// The summaries' fixed "usage_patterns" and "architecture_type".
const Json& smart_context_usage_patterns();
extern const char* const kArchitectureType;

// Natural phrases and the symbol names that define them, in order.
const std::vector<std::pair<std::string, std::vector<std::string>>>& query_phrase_keywords();

}  // namespace brivet
