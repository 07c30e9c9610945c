/*
 * Classifies a finished test run. For each runner, none_found checks the exit status and the
 * notices that runner prints when nothing ran. Only when none_found says no does the exit status
 * alone decide between passed and failed. runner_label and is_summary_line are separate lookups
 * used when reporting a run. All of these work on the given text alone.
 */
#include "brivet_core/actions/test_outcome.h"

#include <map>
#include <vector>

#include "util/regex.h"
#include "util/text.h"

namespace brivet {
namespace {

bool has(std::string_view output, std::string_view part) { return output.find(part) != std::string_view::npos; }

// `phrase` (starting with a count) not preceded by a digit: "0 examples"
// but not "10 examples".
bool has_count(std::string_view output, std::string_view phrase) {
  // Each occurrence is tried in turn. In "10 examples, 0 failures" the phrase "0 examples, 0
  // failures" is found after a '1' and skipped, but a later bare occurrence still counts.
  for (auto at = output.find(phrase); at != std::string_view::npos; at = output.find(phrase, at + 1)) {
    if (at == 0 || !(output[at - 1] >= '0' && output[at - 1] <= '9')) return true;
  }
  return false;
}

// The views point into `output`. A trailing newline adds no empty last line: "a\nb\n" gives "a"
// and "b", while "a\n\nb" keeps the empty middle line.
std::vector<std::string_view> lines_of(std::string_view output) {
  std::vector<std::string_view> lines;
  while (!output.empty()) {
    const auto nl = output.find('\n');
    lines.push_back(output.substr(0, nl));
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return lines;
}

// cargo: every "test result:" line counts no test passed, failed or ignored.
bool cargo_ran_nothing(std::string_view output) {
  // cargo prints one such line per test binary, for example "test result: ok. 0 passed; 0 failed;
  // 0 ignored". Output with no such line at all is not treated as a run of nothing.
  static const Regex result_re(R"(test result: \w+\. (\d+) passed; (\d+) failed; (\d+) ignored)");
  bool any = false;
  for (const auto& m : result_re.find_all(output)) {
    any = true;
    if (m.str(1) != "0" || m.str(2) != "0" || m.str(3) != "0") return false;
  }
  return any;
}

// go test: every package was either without test files or ran no test.
bool go_ran_nothing(std::string_view output) {
  if (has(output, "matched no packages")) return true;
  bool any = false;
  for (const auto line : lines_of(output)) {
    // Any package that actually ran tests ends the check. "?" lines for packages without test
    // files count as empty, and output with no package lines at all gives false.
    if (line.starts_with("ok ")) {
      if (!has(line, "[no tests to run]")) return false;
      any = true;
    } else if (line.starts_with("? ") && has(line, "[no test files]")) {
      any = true;
    }
  }
  return any;
}

bool none_found(std::string_view runner, int exit_code, std::string_view out) {
  // pytest exits with status 5 when it collected no tests. Runners whose zero-count line also
  // shows up after a normal run require status 0. Maven and Gradle require a failed status, since
  // they fail the build when a filter matches nothing. The remaining runners rely on their notice
  // alone.
  if (runner == "pytest") return exit_code == 5;
  if (runner == "cargo") return exit_code == 0 && cargo_ran_nothing(out);
  if (runner == "go") return exit_code == 0 && go_ran_nothing(out);
  if (runner == "maven") return exit_code != 0 && (has(out, "No tests matching pattern") || has(out, "No tests were executed"));
  if (runner == "gradle") return exit_code != 0 && has(out, "No tests found for given includes");
  if (runner == "ctest") return has(out, "No tests were found");
  if (runner == "meson") return has(out, "No tests defined");
  if (runner == "dotnet") return has(out, "No test matches the given testcase filter") || has(out, "No test is available in");
  if (runner == "rspec") return exit_code == 0 && has_count(out, "0 examples, 0 failures");
  if (runner == "rake") return exit_code == 0 && has_count(out, "0 runs, 0 assertions");
  if (runner == "phpunit" || runner == "pest") return has(out, "No tests executed") || has(out, "No tests found");
  if (runner == "swift") return has(out, "No matching test cases were run") || has_count(out, "Executed 0 tests");
  if (runner == "mix") return exit_code == 0 && has_count(out, "0 tests, 0 failures");
  if (runner == "sbt") return has(out, "No tests to run for") || has(out, "No tests were executed");
  if (runner == "dart" || runner == "flutter") return has(out, "No tests ran") || has(out, "No tests were found");
  // npm's output depends on the script's runner: Jest's and Vitest's notices, or Mocha's "0
  // passing" when the script succeeded.
  if (runner == "npm") {
    return has(out, "No tests found") || has(out, "No test files found") || (exit_code == 0 && has_count(out, "0 passing"));
  }
  // make and any runner not listed never report none found.
  return false;
}

}  // namespace

TestOutcome test_outcome(std::string_view runner, int exit_code, std::string_view output) {
  if (none_found(runner, exit_code, output)) return TestOutcome::none_found;
  return exit_code == 0 ? TestOutcome::passed : TestOutcome::failed;
}

std::string runner_label(std::string_view runner) {
  // Runners missing from this table, such as pytest, cargo and ctest, are shown under their own
  // name.
  static const std::map<std::string, std::string, std::less<>> labels = {
      {"go", "go test"}, {"npm", "npm test"}, {"maven", "Maven"}, {"gradle", "Gradle"},
      {"meson", "meson test"}, {"make", "make"}, {"dotnet", "dotnet test"}, {"rspec", "RSpec"},
      {"rake", "rake test"}, {"phpunit", "PHPUnit"}, {"pest", "Pest"}, {"swift", "swift test"},
      {"mix", "mix test"}, {"sbt", "sbt"}, {"dart", "dart test"}, {"flutter", "flutter test"}};
  const auto it = labels.find(runner);
  return it != labels.end() ? it->second : std::string(runner);
}

// Matching is done on the lower-cased line, so "PASSED" and "Tests:" match too. It is also by
// substring, so any line containing, for example, "error" or "executed" is kept. "ok  \t" is the
// start of go test's package line.
bool is_summary_line(std::string_view line) {
  const std::string low = text::lower(line);
  // pytest's counts, go test's package lines, cargo's and jest's totals,
  // Maven's and Gradle's results, RSpec, Minitest, PHPUnit, swift and mix
  // totals, and the runners' "no tests" notices.
  for (const char* key : {"passed", "failed", "error", "collected", "duration", "ok  \t", "test result:", "tests:",
                          "deselected", "no tests ran", "no test", "tests run:", "build success", "examples,",
                          "assertions", "executed", "failures", "[no test files]", "filtered out", "passing"}) {
    if (low.find(key) != std::string::npos) return true;
  }
  return false;
}

}  // namespace brivet
