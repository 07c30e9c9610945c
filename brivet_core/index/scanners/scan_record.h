// A scan result as a file record of the multi-language index document.
#pragma once

#include "util/json_io.h"

namespace brivet::scanners {

struct ScanResult;

// "filename", "relative_path", "language", "symbols" (each with "name",
// "type", "line_start", "line_end", "docstring", "args", "return_type",
// "decorators", "complexity_score"), "imports", "exports", "summary",
// "line_count", "dependencies"; absent values null.
Json to_index_record(const ScanResult& result);

}  // namespace brivet::scanners
