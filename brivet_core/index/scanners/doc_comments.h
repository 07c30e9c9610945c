// Doc comments of the C-like languages: the comment block that stands
// directly above a declaration ("//" lines as Go writes them, "///" lines,
// or a "/** ... */" block), cleaned of its comment markers, becomes the
// symbol's docstring.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "brivet_core/index/scanners/scan_result.h"
#include "brivet_core/index/scanners/text_lines.h"

namespace brivet::scanners {

// Which comments document a declaration: "//" lines (Go), or only
// "/** */" blocks (JavaScript and TypeScript, where "//" is a remark).
enum class DocStyle { line_comments, block_comments };

// The doc comment right above line `line` (1-based) of the original text
// (decorator lines such as "@Injectable()" in between are passed over);
// nullopt when none stands there. A "/** */" block stops at its first
// "@tag" line.
std::optional<std::string> doc_comment_above(const TextLines& original, int line, DocStyle style);

// Sets the docstring of every symbol that has none from its doc comment.
void attach_doc_comments(const TextLines& original, std::vector<SymbolInfo>& symbols, DocStyle style);

}  // namespace brivet::scanners
