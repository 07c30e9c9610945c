// Turns the text of one Python file into its index record: the symbols in
// breadth-first order with docstrings, parameters, decorators and complexity,
// the imported top-level modules, the recognised dependencies, the one-line
// summary and the line count.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "brivet_core/index/code_index_records.h"
#include "brivet_core/index/python_syntax.h"

namespace brivet {

// Builds the record from parsed source; `filename` gives the summary's stem.
FileIndex make_python_file_index(const python::ParsedModule& parsed, std::string_view text,
                                 const std::string& filename, const std::string& relative_path,
                                 const std::string& last_modified);

// Parses and builds in one go; nullopt when the source has a syntax error.
std::optional<FileIndex> index_python_source(std::string_view text, const std::string& filename,
                                             const std::string& relative_path,
                                             const std::string& last_modified);

// Branching score of a function: 1 + ifs/elifs, plain for, while and try
// statements, and extra and/or operands; at most 10.
int function_complexity(const python::BranchCounts& counts);

// The summary's kind phrase for a file stem ("Test suite", "Python module: x").
std::string summary_phrase(const std::string& stem);

// The one-line summary: `phrase`, then "Classes: " and "Functions: " with the
// first `max_classes` class and `max_functions` function names in definition
// order, joined by ". "; a list with no names is left out.
std::string python_summary(const python::ParsedModule& parsed, std::string phrase, std::size_t max_classes,
                           std::size_t max_functions);

}  // namespace brivet
