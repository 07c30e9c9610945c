#include "apis/gemma_local_adapter.h"

#include <fmt/core.h>

#include <map>
#include <mutex>

#include "util/log.h"

namespace brivet {
namespace {

const log::Logger kLog("apis.gemma_local_adapter");

constexpr const char* kNoRuntime =
    "Local model runtime is required for GemmaLocalAdapter, and this build of Brivet has none. "
    "Use the hosted small models instead (set OPENROUTER_API_KEY), or install a Brivet build "
    "that includes a local model runtime.";

void warn_once() {
  static std::once_flag once;
  std::call_once(once, [] { kLog.warning(kNoRuntime); });
}

}  // namespace

GemmaLocalAdapter::GemmaLocalAdapter(const Json& settings) : settings_(settings) {
  warn_once();
  throw LocalModelUnavailable(kNoRuntime);
}

std::string GemmaLocalAdapter::generate(const std::string&, int, double) {
  return "Error: Model not loaded";
}

std::string GemmaLocalAdapter::device() const {
  const auto it = settings_.find("device");
  return it != settings_.end() && it->is_string() ? it->get<std::string>() : "auto";
}

std::shared_ptr<GemmaLocalAdapter> get_gemma_local_adapter(const Json& settings) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<GemmaLocalAdapter>> adapters;
  const std::string key = settings.is_null() ? "{}" : settings.dump();
  std::lock_guard lock(mutex);
  auto& slot = adapters[key];
  if (!slot) {
    try {
      slot = std::make_shared<GemmaLocalAdapter>(settings.is_null() ? Json::object() : settings);
    } catch (...) {
      adapters.erase(key);
      throw;
    }
  }
  return slot;
}

}  // namespace brivet
