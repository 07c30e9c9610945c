/*
 * Keeps one process-wide availability flag per scanner key, an atomic bool for each entry of
 * kKeys, all starting true. set_scanner_available and scanner_available find the key by a linear
 * search: setting an unknown key does nothing, and asking about one gives false.
 * scanner_availability lists every key with its flag in kKeys order, and for the last entry it
 * also requires the configured ctags executable to be found. report_scanner_availability_once logs
 * that list once per process.
 */
#include "brivet_core/index/scanners/scanner_availability.h"

#include <array>
#include <atomic>
#include <mutex>

#include "brivet_core/index/scanners/ctags_engine.h"
#include "util/log.h"
#include "util/process.h"

namespace brivet::scanners {
namespace {

// kKeys and g_flags are indexed together, so their sizes and order must match, and ctags must stay
// last because scanner_availability adjusts the last entry.
constexpr std::array<const char*, 6> kKeys = {"base_scanner", "javascript", "python", "go", "generic", "ctags"};
std::array<std::atomic<bool>, 6> g_flags{true, true, true, true, true, true};

int index_of(const std::string& key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (key == kKeys[i]) return static_cast<int>(i);
  }
  // -1 marks an unknown key for both callers.
  return -1;
}

}  // namespace

std::vector<std::pair<std::string, bool>> scanner_availability() {
  std::vector<std::pair<std::string, bool>> out;
  for (std::size_t i = 0; i < kKeys.size(); ++i) out.emplace_back(kKeys[i], g_flags[i].load());
  // Universal Ctags is a program, not a part of this one: it counts as
  // available when the configured executable exists.
  out.back().second = out.back().second && find_program(configured_ctags()).has_value();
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
  // The first caller writes the report, concurrent callers wait for it, and later calls do
  // nothing.
  static std::once_flag once;
  std::call_once(once, [] {
    // Through the log, so that the configured level decides: all present is
    // detail (info), a missing scanner a warning.
    static const log::Logger kLog("brivet_core.scanners");
    const auto table = scanner_availability();
    std::size_t available = 0;
    // Each true adds 1, so with ctags missing the count is 5 of 6.
    for (const auto& [key, ok] : table) available += ok;
    // The level is chosen once for every line, so a single missing scanner logs the whole report,
    // including the available lines, as warnings.
    const log::Level level = available == table.size() ? log::Level::info : log::Level::warning;
    kLog.write(level, "🔍 Brivet Scanner Availability Check:");
    for (const auto& [key, ok] : table) {
      kLog.write(level, std::string("   ") + (ok ? "✅" : "❌") + " " + key + ": " + (ok ? "available" : "MISSING"));
    }
    const std::string total = std::to_string(table.size());
    if (available == table.size()) {
      kLog.write(level, "✅ All " + total + " scanners loaded successfully");
    } else {
      kLog.write(level, "⚠️  Only " + std::to_string(available) + "/" + total +
                            " scanners available - multi-language indexing may be limited");
    }
  });
}

}  // namespace brivet::scanners
