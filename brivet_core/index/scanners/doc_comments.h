// Doc comments: the comment block that stands directly above a declaration
// ("//" lines as Go writes them, "///" lines, a "/** ... */" block, or "#"
// lines), cleaned of its comment markers, becomes the symbol's docstring.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "brivet_core/index/scanners/scan_result.h"
#include "brivet_core/index/scanners/text_lines.h"

namespace brivet::scanners {

// Which comments document a declaration:
//   line_comments   "//" lines (Go), or a "/** */" block;
//   block_comments  only "/** */" blocks (JavaScript, TypeScript, Java,
//                   Kotlin, C, C++, PHP: "//" is a remark);
//   rust            "///" and "//!" lines, or a "/** */" block;
//   xml_doc         "///" lines with their XML tags stripped (C#, Swift), or
//                   a "/** */" block;
//   hash_comments   "#" lines (Ruby, Perl, shell and the like).
enum class DocStyle { line_comments, block_comments, rust, xml_doc, hash_comments };

// The doc comment right above line `line` (1-based) of the original text
// (annotation and attribute lines in between, such as "@Override",
// "#[derive(Debug)]", "[Serializable]" or "template <class T>", are passed
// over); nullopt when none stands there. A "/** */" block stops at its first
// "@tag" line.
std::optional<std::string> doc_comment_above(const TextLines& original, int line, DocStyle style);

// Sets the docstring of every symbol that has none from its doc comment.
void attach_doc_comments(const TextLines& original, std::vector<SymbolInfo>& symbols, DocStyle style);

}  // namespace brivet::scanners
