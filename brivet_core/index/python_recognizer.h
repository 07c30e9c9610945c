// Recursive-descent recognizer of Python 3.13 over the tokenizer's stream.
// It checks the whole grammar (including the errors Python's parser raises
// for well-bracketed code: invalid targets, argument and parameter order,
// mixed bytes and text literals, bad f-string conversions, ...) and records
// only what the syntax layer reports: definitions (in source order, with
// levels and parents), their branch counts, and imports.
#pragma once

#include <string_view>
#include <vector>

#include "brivet_core/index/python_syntax.h"
#include "brivet_core/index/python_tokenizer.h"

namespace brivet::python {

// Returns false on a syntax error (`out` is then unspecified). Definitions
// come in source order (pre-order); parse_module sorts them breadth-first.
bool recognize(std::string_view source, const std::vector<Token>& tokens, ParsedModule& out);

}  // namespace brivet::python
