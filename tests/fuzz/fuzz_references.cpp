// Context references: any text given to resolve, and references built from
// any type, id and version, stored and read back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "brivet_core/context/context_resolver.h"
#include "tests/fuzz/fuzz_sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brivet;
  fuzz::init();
  static ContextResolver* resolver = new ContextResolver(fuzz::sandbox() / "brivet/context_store/sqlite.db");
  const std::string text(reinterpret_cast<const char*>(data), size);
  resolver->resolve(text);
  resolver->resolve_to_dict(text);
  const auto a = text.find('\n'), b = a == std::string::npos ? a : text.find('\n', a + 1);
  if (b != std::string::npos) {
    try {
      const std::string ref = resolver->create_reference(text.substr(0, a), text.substr(a + 1, b - a - 1),
                                                         text.substr(b + 1), Json{{"n", 1}});
      resolver->resolve(ref);
    } catch (const std::exception&) {  // refused ids
    }
  }
  return 0;
}
