// The two pattern sources read from disk: the shipped patterns file (YAML)
// and the learned store (JSON). The first byte picks which one the input
// becomes (with its high bit, deep nesting: see fuzz::expand_nesting); an engine is built over it and matches a few questions.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mini_rag/mini_rag.h"
#include "tests/fuzz/fuzz_sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brivet;
  fuzz::init();
  ::setenv("BRIVET_HOME", (fuzz::sandbox() / "install").c_str(), 1);
  if (size == 0) return 0;
  const std::size_t skip = (data[0] & 0x80) && size >= 2 ? 2 : 1;  // a depth byte follows
  const std::string text = fuzz::expand_nesting(
      data, size, std::string(reinterpret_cast<const char*>(data) + skip, size - skip));
  const auto& root = fuzz::sandbox();
  if (data[0] % 2 == 0) {
    fuzz::write_file(root / "install/mini_rag/patterns.yaml", text);
    fuzz::write_file(root / "data/mini_rag_store.json", "{}");
  } else {
    fuzz::write_file(root / "install/mini_rag/patterns.yaml", "patterns: []\n");
    fuzz::write_file(root / "data/mini_rag_store.json", text);
  }
  MiniRAG engine(Json::object());
  for (const char* q : {"show me README", "run the tests", "", "x"}) engine.match(q);
  return 0;
}
