// The `brivet` command line parser: options, positional words, help text
// with its examples epilog, and the parser's own exit statuses (0 after
// --help, 2 for a malformed command line).
#pragma once

#include <optional>
#include <string>

#include "brivet_core/cli/cli_options.h"

namespace brivet {

// Parses argv into `options`. Returns an exit status when the invocation
// ends here (help printed: 0; parser error printed to standard error: 2),
// nullopt when a command is to run.
std::optional<int> parse_command_line(int argc, char** argv, CliOptions& options);

// The whole help text, as --help prints it.
std::string help_text();

// The examples epilog, exactly as stored: a leading empty line, "Examples:",
// one line per example with "#" in column 45, and a last line of eight
// spaces (no line break after it).
const std::string& help_epilog();

}  // namespace brivet
