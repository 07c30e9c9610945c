/*
 * Derives from a file's symbols, by their line ranges alone, which ones repeat an earlier symbol,
 * each one's innermost holder, the class-like symbol it belongs to and which symbol owns each
 * line. nesting_of computes it all from one ordering of the symbols, outer ones first;
 * qualified_name and kind_of read its container array, so they need a SymbolNesting made from the
 * same symbol vector.
 */
#include "brivet_core/search/internal/nesting.h"

#include <algorithm>
#include <set>
#include <tuple>

namespace brivet::search::internal {
namespace {

// A line_end below line_start counts as a one-line symbol: start 12 and end 0 give end 12.
int end_of(const scanners::SymbolInfo& s) { return std::max(s.line_start, s.line_end); }

}  // namespace

bool is_class_like(std::string_view type) {
  static constexpr std::string_view kinds[] = {"class", "struct", "interface", "trait", "enum", "impl", "object",
                                               "module", "namespace", "protocol", "record", "union"};
  return std::find(std::begin(kinds), std::end(kinds), type) != std::end(kinds);
}

bool is_function_like(std::string_view type) {
  return type == "function" || type == "method" || type == "constructor" || type == "arrow_function";
}

SymbolNesting nesting_of(const std::vector<scanners::SymbolInfo>& symbols, int line_count) {
  SymbolNesting n;
  n.duplicate.assign(symbols.size(), false);
  // Keyed by name, start and end; the first in input order is kept, and later ones are marked and
  // left out of `order`, so their parent and container stay -1 and they own no line.
  std::set<std::tuple<std::string_view, int, int>> seen;
  std::vector<int> order;
  order.reserve(symbols.size());
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const auto& s = symbols[i];
    if (seen.emplace(s.name, s.line_start, end_of(s)).second) {
      order.push_back(static_cast<int>(i));
    } else {
      n.duplicate[i] = true;
    }
  }
  // Outer symbols before the ones they hold.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    if (symbols[a].line_start != symbols[b].line_start) return symbols[a].line_start < symbols[b].line_start;
    return end_of(symbols[a]) > end_of(symbols[b]);
  });
  n.parent.assign(symbols.size(), -1);
  std::vector<int> stack;
  for (const int i : order) {
    while (!stack.empty() && end_of(symbols[stack.back()]) < symbols[i].line_start) stack.pop_back();
    if (!stack.empty()) n.parent[i] = stack.back();
    stack.push_back(i);
  }
  n.container.assign(symbols.size(), -1);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    // The first class-like holder up the chain is the container, unless a function-like holder
    // comes first.
    for (int p = n.parent[i]; p >= 0; p = n.parent[p]) {
      if (is_class_like(symbols[p].type)) {
        n.container[i] = p;
        break;
      }
      if (is_function_like(symbols[p].type)) break;  // a closure's class is not its own
    }
  }
  if (line_count > 0) {
    n.owner.assign(static_cast<std::size_t>(line_count) + 1, -1);
    // Inner symbols come later and overwrite their lines.
    for (const int i : order) {
      const int to = std::min(end_of(symbols[i]), line_count);
      for (int line = std::max(symbols[i].line_start, 1); line <= to; ++line) n.owner[line] = i;
    }
  }
  return n;
}

std::string qualified_name(const std::vector<scanners::SymbolInfo>& symbols, const SymbolNesting& nesting, int i) {
  const int c = nesting.container[i];
  // Only one level: a method in an inner class gives "Inner.method", not "Outer.Inner.method".
  return c >= 0 ? symbols[c].name + "." + symbols[i].name : symbols[i].name;
}

std::string_view kind_of(const std::vector<scanners::SymbolInfo>& symbols, const SymbolNesting& nesting, int i) {
  // Only the type "function" becomes "method"; an "arrow_function" in a class keeps its type.
  return nesting.container[i] >= 0 && symbols[i].type == "function" ? std::string_view("method")
                                                                     : std::string_view(symbols[i].type);
}

}  // namespace brivet::search::internal
