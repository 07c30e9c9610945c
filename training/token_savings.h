// The token savings estimate of the smart context (a quarter token per
// character of each section's mapping-literal text form, 40% of the total
// saved per query, 100 queries a day) and the report rendered from it.
#pragma once

#include <string>

#include "util/json_io.h"

namespace brivet::training {

struct SectionTokens {
  double overview = 0, modules = 0, functions = 0, architecture = 0;
};

// Measures the four sections (characters of their text form / 4).
SectionTokens measure_sections(const Json& overview, const Json& modules, const Json& functions,
                               const Json& architecture);

// The `token_analysis` record for the measured figures (halves to even).
Json token_savings_estimate(const SectionTokens& tokens);

// The report lines for a `token_analysis` record (missing numbers read 0).
std::string token_savings_report(const Json& token_analysis);

// 1234567 -> "1,234,567".
std::string group_thousands(long long value);

}  // namespace brivet::training
