#include "brivet_core/index/scanners/doc_comments.h"

#include "util/text.h"

namespace brivet::scanners {
namespace {

constexpr int kMaxCommentLines = 200;

std::string without_marker(std::string_view line, std::string_view marker) {
  std::string_view l = line;
  l.remove_prefix(marker.size());
  if (!l.empty() && l.front() == ' ') l.remove_prefix(1);
  return std::string(l);
}

}  // namespace

std::optional<std::string> doc_comment_above(const TextLines& original, int line, DocStyle style) {
  int n = line - 1;
  while (n >= 1 && text::trim(original.line(n)).starts_with("@")) --n;
  if (n < 1) return std::nullopt;
  std::string last = text::trim(original.line(n));
  std::vector<std::string> parts;
  if (last.starts_with("//") && style == DocStyle::line_comments) {
    for (int k = n; k >= 1 && n - k < kMaxCommentLines; --k) {
      const std::string l = text::trim(original.line(k));
      if (!l.starts_with("//")) break;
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
  if (doc.empty()) return std::nullopt;
  return doc;
}

void attach_doc_comments(const TextLines& original, std::vector<SymbolInfo>& symbols, DocStyle style) {
  for (SymbolInfo& s : symbols) {
    if (s.docstring || s.line_start < 1 || s.line_start > original.count()) continue;
    s.docstring = doc_comment_above(original, s.line_start, style);
  }
}

}  // namespace brivet::scanners
