// Which scanner components the multi-language build may use. Every scanner
// is compiled in, so every flag starts set; a flag can be cleared (by tests,
// or a build that leaves a scanner out) and the build then skips that
// scanner's languages with a warning. The availability report goes to
// standard error once per process.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace brivet::scanners {

// Keys in report order: "base_scanner", "javascript", "python", "go",
// "generic", "ctags" (Universal Ctags: its flag, and the configured
// executable found).
std::vector<std::pair<std::string, bool>> scanner_availability();

// False for unknown keys.
bool scanner_available(const std::string& key);

void set_scanner_available(const std::string& key, bool available);

// Prints the availability report to standard error the first time it is
// called in the process; later calls do nothing.
void report_scanner_availability_once();

}  // namespace brivet::scanners
