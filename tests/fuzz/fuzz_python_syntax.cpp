// The Python syntax layer on any bytes: no crash, no hang, and a refused
// module carries no records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brivet_core/index/python_syntax.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  const brivet::python::ParsedModule parsed = brivet::python::parse_module(source);
  if (parsed.syntax_error && (!parsed.definitions.empty() || !parsed.imports.empty())) std::abort();
  for (std::size_t i = 0; i < parsed.definitions.size(); ++i) {
    const auto& d = parsed.definitions[i];
    // Breadth-first: levels never decrease, and a parent comes first.
    if (i > 0 && parsed.definitions[i - 1].level > d.level) std::abort();
    if (d.parent >= static_cast<int>(i) || d.line_end < d.line_start) std::abort();
  }
  return 0;
}
