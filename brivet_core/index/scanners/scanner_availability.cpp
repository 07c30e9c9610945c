#include "brivet_core/index/scanners/scanner_availability.h"

#include <array>
#include <atomic>
#include <mutex>

#include "util/console.h"

namespace brivet::scanners {
namespace {

constexpr std::array<const char*, 5> kKeys = {"base_scanner", "javascript", "python", "go", "generic"};
std::array<std::atomic<bool>, 5> g_flags{true, true, true, true, true};

int index_of(const std::string& key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (key == kKeys[i]) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

std::vector<std::pair<std::string, bool>> scanner_availability() {
  std::vector<std::pair<std::string, bool>> out;
  for (std::size_t i = 0; i < kKeys.size(); ++i) out.emplace_back(kKeys[i], g_flags[i].load());
  return out;
}

bool scanner_available(const std::string& key) {
  const int i = index_of(key);
  return i >= 0 && g_flags[static_cast<std::size_t>(i)].load();
}

void set_scanner_available(const std::string& key, bool available) {
  const int i = index_of(key);
  if (i >= 0) g_flags[static_cast<std::size_t>(i)].store(available);
}

void report_scanner_availability_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    const auto table = scanner_availability();
    std::size_t available = 0;
    std::string text = "🔍 Brivet Scanner Availability Check:\n";
    for (const auto& [key, ok] : table) {
      available += ok;
      text += std::string("   ") + (ok ? "✅" : "❌") + " " + key + ": " + (ok ? "available" : "MISSING") + "\n";
    }
    const std::string total = std::to_string(table.size());
    if (available == table.size()) {
      text += "✅ All " + total + " scanners loaded successfully\n";
    } else {
      text += "⚠️  Only " + std::to_string(available) + "/" + total +
              " scanners available - multi-language indexing may be limited\n";
    }
    console::err(text);
  });
}

}  // namespace brivet::scanners
