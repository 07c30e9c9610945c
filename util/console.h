// Console lines on standard output (progress, "[DEBUG]" and "[INIT]" lines,
// trace lines). One whole line per call, flushed, safe from any thread.
#pragma once

#include <string_view>

namespace brivet::console {

void print(std::string_view line);

}  // namespace brivet::console
