// A scan result as a file record of the multi-language index document, and back.
#pragma once

#include "util/json_io.h"

namespace brivet::scanners {

struct ScanResult;

// "filename", "relative_path", "language", "symbols" (each with "name",
// "type", "line_start", "line_end", "docstring", "args", "return_type",
// "decorators", "complexity_score"), "imports", "exports", "summary",
// "line_count", "dependencies"; absent values null.
Json to_index_record(const ScanResult& result);

// The scan result of such a record (as read back from an index file).
// Throws std::runtime_error when a member is missing or of another type.
ScanResult from_index_record(const Json& record);

}  // namespace brivet::scanners
