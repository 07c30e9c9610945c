// ModelManager: several local models by identifier. Settings are
// registered first; a model is loaded (a GemmaLocalAdapter) when first
// needed or when load_model asks. One process-wide manager is offered by
// get_model_manager(); setup_default_models() registers two Gemma models.
// Safe to share between threads (one lock; loading holds it).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/json_io.h"

namespace brivet {

class GemmaLocalAdapter;

class ModelManager {
 public:
  ModelManager();
  ~ModelManager();

  // Stores the settings under `id`, replacing earlier ones.
  void register_model(const std::string& id, const Json& settings);
  // False when `id` is not registered or loading fails (logged).
  bool load_model(const std::string& id);
  // True also when `id` was not loaded (a warning); false when unloading fails.
  bool unload_model(const std::string& id);
  void unload_all();

  // Load `id` first when needed; nullopt when loading or generating fails.
  // `settings` may carry max_tokens and temperature.
  std::optional<std::string> generate(const std::string& id, const std::string& prompt,
                                      const Json& settings = Json::object());
  std::optional<Json> generate_response(const std::string& id, const std::string& prompt,
                                        const std::vector<std::string>& context_refs = {},
                                        const Json& settings = Json::object());

  // id -> {status "loaded"/"registered", model_path, device}, in registration order.
  Json list_models() const;

 private:
  bool load_locked(const std::string& id);
  std::shared_ptr<GemmaLocalAdapter> ensure_loaded(const std::string& id);

  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> model_configs_;  // registration order
  std::map<std::string, std::shared_ptr<GemmaLocalAdapter>> models_;
};

ModelManager& get_model_manager();

// Registers "gemma-3-270m" and "gemma-2-1.3b" in the process-wide manager.
void setup_default_models();

}  // namespace brivet
