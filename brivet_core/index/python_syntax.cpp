#include "brivet_core/index/python_syntax.h"

#include <algorithm>
#include <chrono>

#include "brivet_core/index/python_recognizer.h"
#include "brivet_core/index/python_tokenizer.h"

namespace brivet::python {

ParsedModule parse_module(std::string_view source) {
  // A leading byte order mark is not part of the code.
  if (source.substr(0, 3) == "\xEF\xBB\xBF") source.remove_prefix(3);

  thread_local std::vector<Token> tokens;
  const auto started = std::chrono::steady_clock::now();
  ParsedModule out;
  const bool ok = tokenize(source, tokens) && recognize(source, tokens, out);
  if (tokens.capacity() > (std::size_t{1} << 22)) std::vector<Token>().swap(tokens);  // keep no huge buffer
  if (!ok) {
    ParsedModule refused;
    refused.syntax_error = true;
    refused.parse_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return refused;
  }

  // Breadth-first order of Python's tree: by level, each level in source
  // order (the recognizer made them in source order). Parent links follow.
  auto& defs = out.definitions;
  bool sorted = true;
  for (std::size_t i = 1; i < defs.size() && sorted; ++i) sorted = defs[i - 1].level <= defs[i].level;
  if (!sorted) {
    std::vector<int> order(defs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return defs[a].level < defs[b].level; });
    std::vector<int> new_index(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) new_index[order[i]] = static_cast<int>(i);
    std::vector<Definition> by_level;
    by_level.reserve(order.size());
    for (int old : order) {
      by_level.push_back(std::move(defs[old]));
      if (by_level.back().parent >= 0) by_level.back().parent = new_index[by_level.back().parent];
    }
    defs = std::move(by_level);
  }
  out.parse_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return out;
}

}  // namespace brivet::python
