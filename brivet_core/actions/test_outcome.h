// How a finished test run came out, told from the runner's exit status and
// what it printed: passed, failed, or no test found or selected (pytest's
// status 5; cargo's and go test's runs of nothing; Maven's, Gradle's,
// ctest's, dotnet's, RSpec's, Minitest's, PHPUnit's, swift's, mix's and
// dart's own "no tests" reports). Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace brivet {

enum class TestOutcome { passed, failed, none_found };

TestOutcome test_outcome(std::string_view runner, int exit_code, std::string_view output);

// The runner as named to people: "pytest", "go test", "npm test", "cargo", "ctest", ...
std::string runner_label(std::string_view runner);

// Whether a line of a run's output belongs in its summary (counts, totals,
// "no tests" notices).
bool is_summary_line(std::string_view line);

}  // namespace brivet
