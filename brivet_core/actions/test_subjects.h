// What a test run may be narrowed to by name, as the project's code index
// tells: a word of a question names a test subject when it is a test (a
// function or class of a test file, or one named test...), a test file
// (test_blueprints.py names "blueprints"), or a symbol of the index (the
// thing tested). Case is ignored; a word matches whole name parts
// ("login" matches test_login_required, "log" does not). Ordinary words
// name none of these and are not taken as a filter.
// Safe to call from several threads.
#pragma once

#include <filesystem>
#include <string_view>

#include "brivet_core/index/file_record.h"

namespace brivet {

bool names_test_subject(const FileRecords& records, std::string_view word);

// The index's file records for the project at `root`: those of this
// process's refresher when it has some, else read from the index file
// (parsed once per version of the file); empty without an index.
FileRecords indexed_file_records(const std::filesystem::path& root);

}  // namespace brivet
