// Reading and writing large index documents quickly. The reader builds the
// insertion-ordered document without the linear key search that ordered
// objects otherwise do per key (a symbol map holds tens of thousands of
// names); the writer serialises the members of the top-level collections on
// several threads. Both give exactly what read_json_file / dump_json give.
#pragma once

#include <filesystem>
#include <string>

#include "util/json_io.h"

namespace brivet {

// Parses a JSON file; a repeated key keeps its first place and its last
// value. Throws std::runtime_error when the file cannot be read or parsed.
Json read_index_document(const std::filesystem::path& path);

// Same text as dump_json(doc) (two-space indentation, \u escapes).
std::string dump_index_document(const Json& doc);

// Writes dump_index_document(doc) whole (temporary file + rename).
void write_index_document(const std::filesystem::path& path, const Json& doc);

}  // namespace brivet
