// A scratch project for the fuzz targets: a fresh directory under /dev/shm
// (or the temporary directory) that is the project root, HOME and working
// directory for the whole run, with no model service reachable.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "util/log.h"

namespace brivet::fuzz {

inline const std::filesystem::path& sandbox() {
  static const std::filesystem::path dir = [] {
    namespace fs = std::filesystem;
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "brivet-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    const fs::path root = tmpl;
    fs::create_directories(root / "home");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("BRIVET_PROJECT_ROOT", root.c_str(), 1);
    ::setenv("OPENROUTER_BASE_URL", "http://127.0.0.1:9", 1);
    ::unsetenv("OPENROUTER_API_KEY");
    ::unsetenv("BRIVET_API_URL");
    ::unsetenv("FIREBASE_CREDENTIALS");
    fs::current_path(root);
    return root;
  }();
  return dir;
}

// Sets up the sandbox and the log once per process.
inline void init() {
  static const bool done = [] {
    sandbox();
    log::configure();
    return true;
  }();
  (void)done;
}

// Deep nesting made from a short input, which random mutation rarely builds:
// when the first byte has its high bit set, the second gives a depth (0 to
// 1020, across the parsers' limit) and each "@[" in `text` becomes arrays
// nested that deep, each "@{" objects. Returns `text` otherwise unchanged.
inline std::string expand_nesting(const std::uint8_t* data, std::size_t size, std::string text) {
  if (size < 2 || (data[0] & 0x80) == 0) return text;
  const std::size_t depth = std::size_t{data[1]} * 4;
  std::string arrays = std::string(depth, '[') + std::string(depth, ']');
  std::string objects;
  for (std::size_t i = 0; i < depth; ++i) objects += "{\"a\": ";
  objects += "{}" + std::string(depth, '}');
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '@' && i + 1 < text.size() && (text[i + 1] == '[' || text[i + 1] == '{')) {
      out += text[i + 1] == '[' ? arrays : objects;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace brivet::fuzz
