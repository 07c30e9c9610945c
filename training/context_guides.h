// Fixed and index-derived sections of the smart context: the overview, the
// per-module tables (purpose, insights, query patterns), the entry point and
// architecture records, and the usage, query, optimisation and learning guides.
#pragma once

#include <string>

#include "util/json_io.h"

namespace brivet::training {

Json codebase_overview(const Json& index);
Json entry_point_record(const Json& index);
Json architecture_record(const Json& index);

std::string module_purpose(const std::string& module_name);
Json module_key_insights(const std::string& module_name);
Json module_query_patterns(const std::string& module_name);

Json usage_guide();
Json query_guide();
Json optimization_guide();
Json learning_insights();

}  // namespace brivet::training
