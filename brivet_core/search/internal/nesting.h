// Internal to the search library. How a file's symbols hold one another,
// from their line ranges: which symbol a method belongs to ("Class.method"),
// which function a closure is defined in, and which symbol owns each line.
#pragma once

#include <string_view>
#include <vector>

#include "brivet_core/index/scanners/scan_result.h"

namespace brivet::search::internal {

bool is_class_like(std::string_view type);
bool is_function_like(std::string_view type);

struct SymbolNesting {
  // A symbol recorded twice (a scanner that reads a declared function also
  // as a method): the same name and lines as an earlier symbol. It holds
  // nothing and nothing holds it; answers show the earlier one only.
  std::vector<bool> duplicate;
  std::vector<int> parent;     // the innermost other symbol whose lines hold it, or -1
  std::vector<int> container;  // the class-like symbol it stands in (not through a function), or -1
  std::vector<int> owner;      // per line (1-based, up to the line count): the innermost symbol holding it, or -1
};

// `line_count` bounds `owner`; 0 leaves it empty.
SymbolNesting nesting_of(const std::vector<scanners::SymbolInfo>& symbols, int line_count = 0);

// "Class.method" for a method, the name otherwise.
std::string qualified_name(const std::vector<scanners::SymbolInfo>& symbols, const SymbolNesting& nesting, int i);
// "method" for a function that stands in a class, the symbol's type otherwise.
std::string_view kind_of(const std::vector<scanners::SymbolInfo>& symbols, const SymbolNesting& nesting, int i);

}  // namespace brivet::search::internal
