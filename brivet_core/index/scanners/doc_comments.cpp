#include "brivet_core/index/scanners/doc_comments.h"

#include <cctype>

#include "util/text.h"

namespace brivet::scanners {
namespace {

constexpr int kMaxCommentLines = 200;

// The caller passes a line that already starts with `marker`; only one following space is removed,
// so deeper indentation inside the comment survives.
std::string without_marker(std::string_view line, std::string_view marker) {
  std::string_view l = line;
  l.remove_prefix(marker.size());
  if (!l.empty() && l.front() == ' ') l.remove_prefix(1);
  return std::string(l);
}

// A line between a doc comment and its declaration that does not separate
// them: an annotation, an attribute, a template head.
bool passed_over(const std::string& l, DocStyle style) {
  // In this style every "#" line is a comment, including "#[" lines, so nothing is passed over.
  if (style == DocStyle::hash_comments) return false;
  if (l.starts_with("@")) return true;
  if (style == DocStyle::line_comments) return false;
  if (l.starts_with("#[") && l.ends_with("]")) return true;  // Rust and PHP attributes
  if (style == DocStyle::xml_doc && l.starts_with("[") && l.ends_with("]")) return true;  // C# attributes
  // Reached by block_comments, rust and xml_doc.
  return l.starts_with("template <") || l.starts_with("template<");
}

// The text of a "///" line with the XML tags of C# documentation removed.
std::string without_xml_tags(const std::string& l) {
  std::string out;
  for (std::size_t i = 0; i < l.size(); ++i) {
    // A "<" opens a tag only when a letter or "/" follows, so "a < b" is kept; an unclosed tag
    // stays as text. "<summary>Gets x</summary>" gives "Gets x".
    if (l[i] == '<' && i + 1 < l.size() && (std::isalpha(static_cast<unsigned char>(l[i + 1])) || l[i + 1] == '/')) {
      const std::size_t close = l.find('>', i);
      if (close != std::string::npos) {
        i = close;
        continue;
      }
    }
    out += l[i];
  }
  return text::trim(out);
}

bool triple_slash(const std::string& l, DocStyle style) {
  // Four or more slashes make an ordinary comment, not a doc line.
  if (l.starts_with("////")) return false;
  return l.starts_with("///") || (style == DocStyle::rust && l.starts_with("//!"));
}

}  // namespace

std::optional<std::string> doc_comment_above(const TextLines& original, int line, DocStyle style) {
  int n = line - 1;
  while (n >= 1 && passed_over(text::trim(original.line(n)), style)) --n;
  // Only passed-over lines lay between the declaration and the top of the file.
  if (n < 1) return std::nullopt;
  std::string last = text::trim(original.line(n));
  std::vector<std::string> parts;
  if (style == DocStyle::hash_comments) {
    if (!last.starts_with("#")) return std::nullopt;
    for (int k = n; k >= 1 && n - k < kMaxCommentLines; --k) {
      const std::string l = text::trim(original.line(k));
      // A "#!" line ends the block, so a shebang never becomes part of a docstring.
      if (!l.starts_with("#") || l.starts_with("#!")) break;
      parts.insert(parts.begin(), text::trim(without_marker(l, "#")));
    }
  } else if ((style == DocStyle::rust || style == DocStyle::xml_doc) && triple_slash(last, style)) {
    // One kind of marker: a "//!" block above "///" lines documents the
    // enclosing module, not this item.
    const std::string_view marker = std::string_view(last).substr(0, 3);
    for (int k = n; k >= 1 && n - k < kMaxCommentLines; --k) {
      const std::string l = text::trim(original.line(k));
      // The block ends where the marker changes, for example at a "//!" line above "///" lines.
      if (!triple_slash(l, style) || !l.starts_with(marker)) break;
      // Stripping three characters also removes "//!", which has the same length.
      std::string part = without_marker(l, "///");
      parts.insert(parts.begin(), style == DocStyle::xml_doc ? without_xml_tags(part) : part);
    }
  } else if (last.starts_with("//") && style == DocStyle::line_comments) {
    for (int k = n; k >= 1 && n - k < kMaxCommentLines; --k) {
      const std::string l = text::trim(original.line(k));
      if (!l.starts_with("//")) break;
      // Go directives, build tags and lint switches are skipped without ending the block.
      if (l.starts_with("//go:") || l.starts_with("// +build") || l.starts_with("//nolint")) continue;
      const std::string_view marker = l.starts_with("///") || l.starts_with("//!") ? "///" : "//";
      parts.insert(parts.begin(), without_marker(l, marker));
    }
  } else if (last.ends_with("*/")) {
    int start = n;
    while (start >= 1 && n - start < kMaxCommentLines && text::trim(original.line(start)).find("/*") == std::string::npos) {
      --start;
    }
    if (start < 1 || n - start >= kMaxCommentLines) return std::nullopt;
    const std::string opening = text::trim(original.line(start));
    if (!opening.starts_with("/**")) return std::nullopt;
    for (int k = start; k <= n; ++k) {
      std::string l = text::trim(original.line(k));
      if (k == start) l = l.substr(3);
      if (l.ends_with("*/")) l = l.substr(0, l.size() - 2);
      l = text::trim(l);
      if (l.starts_with("*")) l = text::trim(l.substr(1));
      // Lines before the first tag are kept.
      if (l.starts_with("@")) break;
      parts.push_back(l);
    }
  } else {
    return std::nullopt;
  }
  std::string doc;
  for (const std::string& p : parts) {
    if (!doc.empty()) doc += '\n';
    doc += p;
  }
  doc = text::trim(doc);
  // A comment holding only markers and blanks gives no docstring.
  if (doc.empty()) return std::nullopt;
  return doc;
}

void attach_doc_comments(const TextLines& original, std::vector<SymbolInfo>& symbols, DocStyle style) {
  for (SymbolInfo& s : symbols) {
    // Existing docstrings are kept, and symbols whose start lies outside the text are skipped.
    if (s.docstring || s.line_start < 1 || s.line_start > original.count()) continue;
    s.docstring = doc_comment_above(original, s.line_start, style);
  }
}

}  // namespace brivet::scanners
