// A scan result as a file record of the multi-language index document, and back.
#pragma once

#include <string>

#include "util/json_io.h"

namespace brivet::scanners {

struct ScanResult;

// "filename", "relative_path", "language", "symbols" (each with "name",
// "type", "line_start", "line_end", "docstring", "args", "return_type",
// "decorators", "complexity_score"), "imports", "exports", "summary",
// "line_count", "dependencies"; absent values null.
Json to_index_record(const ScanResult& result);

// Appends the text of to_index_record(result) as it appears `depth` levels
// deep in the indented document, written straight from the result.
void append_index_record_text(std::string& out, const ScanResult& result, int depth);

// The scan result of such a record (as read back from an index file).
// Throws std::runtime_error when a member is missing or of another type.
ScanResult from_index_record(const Json& record);

// The same, as far as the record goes, for readers of documents of any
// version and of hand-made records: a missing or null member reads as empty
// (an optional one as absent), another scalar as its JSON text, a list's
// items likewise; every item of "symbols" gives one symbol (a plain string
// is its name, anything else but an object an empty one).
ScanResult lenient_record(const Json& record);

}  // namespace brivet::scanners
