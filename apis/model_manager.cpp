/*
 * Keeps model settings by identifier and builds a GemmaLocalAdapter from them the first time a
 * model is loaded or used. Settings live in a vector in registration order and loaded adapters in
 * a map, both guarded by one mutex. load_locked must run with that mutex held, and loading happens
 * inside it, so other calls wait during a load. generate and generate_response take the lock only
 * to find or load the adapter, then run the model outside it through their own shared_ptr.
 * Failures are logged and come back as false or nullopt instead of exceptions.
 */
#include "apis/model_manager.h"

#include <fmt/core.h>

#include <algorithm>

#include "apis/gemma_local_adapter.h"
#include "util/log.h"

namespace brivet {
namespace {

const log::Logger kLog("apis.model_manager");

// A missing key and a non-string value both read as "unknown" in list_models.
std::string setting_or_unknown(const Json& settings, const char* key) {
  const auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : "unknown";
}

}  // namespace

ModelManager::ModelManager() = default;
ModelManager::~ModelManager() = default;

void ModelManager::register_model(const std::string& id, const Json& settings) {
  {
    std::lock_guard lock(mutex_);
    // Replacing keeps the identifier's first registration position. An adapter already loaded
    // keeps the settings it was built with until it is unloaded and loaded again.
    auto it = std::find_if(model_configs_.begin(), model_configs_.end(), [&](const auto& e) { return e.first == id; });
    if (it != model_configs_.end()) it->second = settings;
    else model_configs_.emplace_back(id, settings);
  }
  kLog.info(fmt::format("Registered model: {}", id));
}

bool ModelManager::load_locked(const std::string& id) {
  const auto config = std::find_if(model_configs_.begin(), model_configs_.end(),
                                   [&](const auto& e) { return e.first == id; });
  // An identifier that was never registered fails before any adapter is built.
  if (config == model_configs_.end()) {
    kLog.error(fmt::format("Model {} not registered", id));
    return false;
  }
  // Loading twice keeps the existing adapter and counts as success.
  if (models_.count(id)) {
    kLog.info(fmt::format("Model {} already loaded", id));
    return true;
  }
  try {
    kLog.info(fmt::format("Loading model: {}", id));
    // The adapter's constructor does the loading. If it throws, nothing is stored and the
    // identifier stays merely registered.
    auto adapter = std::make_shared<GemmaLocalAdapter>(config->second);
    models_[id] = std::move(adapter);
    kLog.info(fmt::format("✅ Model {} loaded successfully", id));
    return true;
  } catch (const std::exception& e) {
    kLog.error(fmt::format("❌ Failed to load model {}: {}", id, e.what()));
    return false;
  }
}

bool ModelManager::load_model(const std::string& id) {
  std::lock_guard lock(mutex_);
  return load_locked(id);
}

bool ModelManager::unload_model(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto it = models_.find(id);
  if (it == models_.end()) {
    kLog.warning(fmt::format("Model {} not loaded", id));
    // Nothing to unload is not a failure, so this returns true.
    return true;
  }
  try {
    // If the adapter's own unload throws, the entry stays in the map and the model still counts as
    // loaded.
    it->second->unload_model();
    // Erasing drops only the manager's reference; callers still holding the shared_ptr keep the
    // adapter until they are done with it.
    models_.erase(it);
    kLog.info(fmt::format("✅ Model {} unloaded", id));
    return true;
  } catch (const std::exception& e) {
    kLog.error(fmt::format("❌ Failed to unload model {}: {}", id, e.what()));
    return false;
  }
}

void ModelManager::unload_all() {
  // Identifiers are copied under the lock, and each is then unloaded through unload_model, which
  // takes the lock again, so no thread locks the mutex twice. Failures are logged there and not
  // reported here. A model loaded after the copy stays loaded.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, adapter] : models_) ids.push_back(id);
  }
  for (const auto& id : ids) unload_model(id);
  kLog.info("All models unloaded");
}

std::shared_ptr<GemmaLocalAdapter> ModelManager::ensure_loaded(const std::string& id) {
  std::lock_guard lock(mutex_);
  // After a successful load_locked the entry exists, so operator[] finds it rather than inserting
  // a null pointer.
  if (!models_.count(id) && !load_locked(id)) return nullptr;
  return models_[id];
}

std::optional<std::string> ModelManager::generate(const std::string& id, const std::string& prompt,
                                                  const Json& settings) {
  const auto adapter = ensure_loaded(id);
  if (!adapter) return std::nullopt;
  try {
    // Json's value() throws on a non-object, so anything else is treated as no settings; the
    // defaults are 512 tokens and temperature 0.7. A present value of the wrong type still throws
    // and ends as nullopt below.
    const Json s = settings.is_object() ? settings : Json::object();
    return adapter->generate(prompt, s.value("max_tokens", 512), s.value("temperature", 0.7));
  } catch (const std::exception& e) {
    kLog.error(fmt::format("❌ Generation failed for {}: {}", id, e.what()));
    return std::nullopt;
  }
}

std::optional<Json> ModelManager::generate_response(const std::string& id, const std::string& prompt,
                                                    const std::vector<std::string>& context_refs,
                                                    const Json& settings) {
  const auto adapter = ensure_loaded(id);
  if (!adapter) return std::nullopt;
  try {
    // The settings pass through untouched; the adapter interprets them.
    return adapter->generate_response(prompt, context_refs, settings);
  } catch (const std::exception& e) {
    kLog.error(fmt::format("❌ Response generation failed for {}: {}", id, e.what()));
    return std::nullopt;
  }
}

Json ModelManager::list_models() const {
  std::lock_guard lock(mutex_);
  Json out = Json::object();
  for (const auto& [id, settings] : model_configs_) {
    // The status comes from whether an adapter sits in models_; the other two fields come from the
    // stored settings.
    out[id] = Json{{"status", models_.count(id) ? "loaded" : "registered"},
                   {"model_path", setting_or_unknown(settings, "model_path")},
                   {"device", setting_or_unknown(settings, "device")}};
  }
  return out;
}

ModelManager& get_model_manager() {
  // A function-local static, built thread-safely on the first call and destroyed at exit.
  static ModelManager manager;
  return manager;
}

void setup_default_models() {
  ModelManager& manager = get_model_manager();
  // Both entries share the token path, cache folder, device and sampling values; only model_path
  // and local_path differ.
  auto defaults = [](const char* model_path, const char* local_path) {
    return Json{{"model_path", model_path},      {"local_path", local_path},  {"hf_token_path", "./config/hf_token.txt"},
                {"device", "auto"},              {"quantization", nullptr},   {"max_tokens", 512},
                {"temperature", 0.7},            {"cache_dir", "./models"},   {"trust_remote_code", true}};
  };
  manager.register_model("gemma-3-270m", defaults("google/gemma-3-270m", "./models/gemma-3-270m"));
  manager.register_model("gemma-2-1.3b", defaults("google/gemma-2-1.3b-it", "./models/gemma-2-1.3b-it"));
  kLog.info("Default models registered");
}

}  // namespace brivet
