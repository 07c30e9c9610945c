// Console lines on standard output (progress, "[DEBUG]" and "[INIT]" lines,
// trace lines), and whole texts on standard error. One write per call,
// flushed, safe from any thread.
#pragma once

#include <string_view>

namespace brivet::console {

void print(std::string_view line);

// Writes `text` as given (no line end added) to standard error.
void err(std::string_view text);

}  // namespace brivet::console
