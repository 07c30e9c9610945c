// The JavaScript/TypeScript, Go and generic scanners on one file of any
// content: the first byte picks the scanner and the file's extension.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "brivet_core/index/scanners/generic_scanner.h"
#include "brivet_core/index/scanners/go_scanner.h"
#include "brivet_core/index/scanners/javascript_scanner.h"
#include "tests/fuzz/fuzz_sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brivet;
  fuzz::init();
  if (size == 0) return 0;
  const auto& root = fuzz::sandbox();
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::unique_ptr<scanners::BaseScanner> scanner;
  std::string name;
  switch (data[0] % 4) {
    case 0: scanner = std::make_unique<scanners::JavaScriptScanner>(root); name = "src/a.ts"; break;
    case 1: scanner = std::make_unique<scanners::JavaScriptScanner>(root); name = "src/a.js"; break;
    case 2: scanner = std::make_unique<scanners::GoScanner>(root); name = "src/a.go"; break;
    default: scanner = std::make_unique<scanners::GenericScanner>(root, "rust"); name = "src/a.rs";
  }
  fuzz::write_file(root / name, text);
  try {
    scanner->scan_file(root / name);
  } catch (const std::exception&) {  // a scanner may refuse a file by throwing
  }
  return 0;
}
