/*
 * Holds one process's settings. load() fills built-in defaults, records which provider keys came
 * from the environment, then overlays each top-level member of the JSON file, so a section in the
 * file replaces the whole default section. get() and set() walk dotted keys: readers share the
 * mutex and set() holds it alone. save_config() copies the settings under that lock, blanks the
 * keys taken from the environment and writes the file. load_api_keys() reads the per-user key file
 * on its own, and apply_log_settings() turns the logging section and the environment into a level,
 * a terminal floor and a log file.
 */
#include "brivet_core/config.h"

#include <fmt/core.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "util/atomic_file.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/text.h"

namespace brivet {
namespace fs = std::filesystem;
namespace {

const log::Logger kLog("brivet_core.config");

// One provider's defaults: its name in the settings, the environment variable its key is read
// from, and its base URL.
struct ProviderDefault {
  const char* name;
  const char* env;
  const char* base_url;
};
constexpr ProviderDefault kProviders[] = {
    {"grok", "GROK_API_KEY", "https://api.x.ai/v1"},
    {"claude", "ANTHROPIC_API_KEY", "https://api.anthropic.com/v1"},
    {"gpt", "OPENAI_API_KEY", "https://api.openai.com/v1"},
};

// Splits at every dot and keeps empty pieces: "mini_rag.enabled" gives {"mini_rag", "enabled"},
// "a..b" gives {"a", "", "b"} and "" gives {""}, so the result is never empty. On the last piece
// dot is npos, and substr clamps the overlong count to the end of the key.
std::vector<std::string> split_key(std::string_view key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = key.find('.', start);
    parts.emplace_back(key.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Strict standard Base64 through OpenSSL's decoder.
std::string base64_decode(const std::string& in) {
  // Leaves room for three bytes per four input characters plus slack, so 8 characters get 9 bytes
  // for at most 6 decoded ones. The string is cut to the decoded length at the end.
  std::string out(in.size() / 4 * 3 + 3, '\0');
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  EVP_DecodeInit(ctx);
  int len = 0, tail = 0;
  const int rc = EVP_DecodeUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                                  reinterpret_cast<const unsigned char*>(in.data()),
                                  static_cast<int>(in.size()));
  // Final is skipped once Update has failed, and the context is freed before any throw.
  const int rc2 = rc < 0 ? -1 : EVP_DecodeFinal(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &tail);
  EVP_ENCODE_CTX_free(ctx);
  // Input whose length is not a multiple of four is refused even when the decoder accepted it.
  if (rc < 0 || rc2 < 0 || (in.size() % 4) != 0) throw std::runtime_error("Invalid base64-encoded string");
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

}  // namespace

fs::path BrivetConfig::global_config_path() { return paths::home_dir() / ".brivet" / "config.json"; }

BrivetConfig::BrivetConfig(std::optional<fs::path> config_file) {
  if (config_file) {
    config_file_ = *config_file;
  } else {
    std::error_code ec;
    config_file_ = fs::exists("brivet.config.json", ec) ? fs::path("brivet.config.json") : global_config_path();
  }
  load();
}

void BrivetConfig::load() {
  Json providers = Json::object();
  // Each provider starts enabled, with its key from the environment or "" and its fixed base URL.
  // Only providers whose variable is set are remembered in env_keys_, for save_config().
  for (const auto& p : kProviders) {
    const auto key = paths::env(p.env);
    providers[p.name] = {{"enabled", true}, {"api_key", key.value_or("")}, {"base_url", p.base_url}};
    if (key) env_keys_.emplace_back(p.name, *key);
  }
  config_ = {
      {"local_engine",
       {{"default", "gemma"},
        {"gemma",
         {{"model_path", "google/gemma-3-200m"},
          {"device", "auto"},
          {"quantization", nullptr},
          {"max_tokens", 512},
          {"temperature", 0.7},
          {"cache_dir", "./models"}}}}},
      {"database", {{"path", "./brivet/context_store/sqlite.db"}, {"type", "sqlite"}}},
      {"api", {{"host", "0.0.0.0"}, {"port", 8000}, {"reload", false}, {"workers", 1}}},
      {"providers", providers},
      {"logging",
       {{"level", "INFO"},
        {"file", nullptr},
        {"format", "%(asctime)s - %(name)s - %(levelname)s - %(message)s"}}},
      {"performance", {{"max_context_refs", 10}, {"cache_enabled", true}, {"compression_enabled", true}}},
  };

  std::error_code ec;
  // A missing file is not an error; the defaults stay in place.
  if (!fs::exists(config_file_, ec)) return;
  try {
    const Json file = read_json_file(config_file_);
    if (!file.is_object()) throw std::runtime_error("top level is not a JSON object");
    // The overlay is one level deep. A file holding "api": {"port": 9000} replaces the whole api
    // section, so host, reload and workers are gone rather than defaulted.
    for (const auto& [key, value] : file.items()) config_[key] = value;
    // Once the file supplies its own providers section, the environment values are no longer in
    // config_. save_config() therefore must not blank a key from the file that happens to equal
    // one of them.
    if (file.contains("providers")) env_keys_.clear();
    kLog.info("Loaded config from " + config_file_.string());
  } catch (const std::exception& e) {
    kLog.warning("Failed to load config file " + config_file_.string() + ": " + e.what());
    kLog.info("Using default configuration");
  }
}

// Returns default_value only when a step is missing or passes through a non-object. A member that
// exists with null comes back as null, so get("logging.file", "x") gives null with the defaults.
Json BrivetConfig::get(std::string_view key, const Json& default_value) const {
  std::shared_lock lock(mutex_);
  const Json* current = &config_;
  for (const auto& part : split_key(key)) {
    if (!current->is_object()) return default_value;
    const auto it = current->find(part);
    if (it == current->end()) return default_value;
    current = &*it;
  }
  return *current;
}

void BrivetConfig::set(std::string_view key, const Json& value) {
  std::unique_lock lock(mutex_);
  const auto parts = split_key(key);
  Json* current = &config_;
  // Every part but the last names a section. Absent sections are created as objects, and an
  // existing non-object stops the walk: set("api.port.x", 1) throws "'port' is not a mapping".
  // parts.back() always exists because split_key never returns an empty vector.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!current->contains(parts[i])) (*current)[parts[i]] = Json::object();
    current = &(*current)[parts[i]];
    if (!current->is_object()) {
      throw std::runtime_error("'" + parts[i] + "' is not a mapping");
    }
  }
  (*current)[parts.back()] = value;
}

void BrivetConfig::save_config() const {
  Json out;
  {
    std::shared_lock lock(mutex_);
    // The write below works on this copy, so it runs without holding the lock.
    out = config_;
  }
  // Keys taken from the environment are blanked so they are not written to disk. A key the user
  // has since set to a different value is written as it is.
  for (const auto& [name, value] : env_keys_) {
    auto providers = out.find("providers");
    if (providers == out.end() || !providers->is_object()) continue;
    auto provider = providers->find(name);
    if (provider == providers->end() || !provider->is_object()) continue;
    auto key = provider->find("api_key");
    if (key != provider->end() && key->is_string() && key->get<std::string>() == value) *key = "";
  }
  try {
    std::optional<mode_t> mode;
    std::error_code ec;
    // When the target resolves to the per-user file, its directory is made 0700 and the file is
    // written with mode 0600. Any other path is written with no mode given.
    if (fs::weakly_canonical(config_file_, ec) == fs::weakly_canonical(global_config_path(), ec)) {
      // The per-user file holds keys: private directory, private file.
      fs::create_directories(config_file_.parent_path());
      ::chmod(config_file_.parent_path().c_str(), 0700);
      mode = 0600;
    }
    write_file_atomic(config_file_, dump_json(out), mode);
    kLog.info("Configuration saved to " + config_file_.string());
  } catch (const std::exception& e) {
    kLog.error(std::string("Failed to save config: ") + e.what());
    throw;
  }
}

Json BrivetConfig::config() const {
  std::shared_lock lock(mutex_);
  return config_;
}

namespace {
// A missing section, which get() returns as null, becomes an empty object so callers can look up
// members without a null check. A non-null section that is not an object passes through unchanged.
Json section_or_empty(const Json& value) { return value.is_null() ? Json::object() : value; }
}  // namespace

Json BrivetConfig::get_local_engine_config() const { return section_or_empty(get("local_engine")); }
Json BrivetConfig::get_database_config() const { return section_or_empty(get("database")); }
Json BrivetConfig::get_api_config() const { return section_or_empty(get("api")); }

// Gives {} when providers is missing, is not an object, or lacks the name. Otherwise it gives the
// stored value, which need not be an object.
Json BrivetConfig::get_provider_config(std::string_view provider) const {
  const Json providers = get("providers", Json::object());
  if (!providers.is_object()) return Json::object();
  const auto it = providers.find(std::string(provider));
  return it == providers.end() ? Json::object() : *it;
}

bool BrivetConfig::is_provider_enabled(std::string_view provider) const {
  const Json p = get_provider_config(provider);
  if (!p.is_object()) return false;
  const auto it = p.find("enabled");
  // A provider without an "enabled" member counts as disabled.
  return it != p.end() && json_truthy(*it);
}

Json BrivetConfig::load_api_keys() const {
  // Reads the per-user file directly, whatever config_file_ names, and never touches config_.
  const fs::path path = global_config_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    kLog.debug("Global config not found at ~/.brivet/config.json");
    return Json::object();
  }
  Json keys;
  try {
    const Json file = read_json_file(path);
    if (!file.is_object()) throw std::runtime_error("top level is not a JSON object");
    // A file without api_keys gives an empty object. An api_keys member that is not an object is
    // treated as a read failure.
    keys = file.value("api_keys", Json::object());
    if (!keys.is_object()) throw std::runtime_error("'api_keys' is not an object");
  } catch (const std::exception& e) {
    kLog.warning(std::string("Failed to load global config: ") + e.what());
    return Json::object();
  }
  const auto key = keys.find("openrouter");
  const auto encrypted = keys.find("encrypted");
  // Decodes only when "openrouter" is truthy and "encrypted" is the boolean true. A string "true"
  // or a missing flag leaves the stored value as it is.
  if (key != keys.end() && json_truthy(*key) && encrypted != keys.end() && encrypted->is_boolean() &&
      encrypted->get<bool>()) {
    try {
      if (!key->is_string()) throw std::runtime_error("stored key is not text");
      std::string decoded = base64_decode(key->get<std::string>());
      if (!text::is_valid_utf8(decoded)) throw std::runtime_error("decoded key is not valid UTF-8");
      *key = decoded;
      kLog.info("✅ Loaded OpenRouter API key from global config");
    } catch (const std::exception& e) {
      kLog.warning(std::string("Failed to decrypt API key: ") + e.what());
      return Json::object();
    }
  }
  return keys;
}

std::optional<std::string> BrivetConfig::get_openrouter_key() const {
  if (auto key = paths::env("OPENROUTER_API_KEY")) {
    kLog.debug("Using OpenRouter key from environment variable");
    return key;
  }
  const Json keys = load_api_keys();
  const auto it = keys.find("openrouter");
  // Only a non-empty string counts, so a number or "" in the key file gives nullopt.
  if (it != keys.end() && it->is_string() && !it->get<std::string>().empty()) {
    kLog.debug("Using OpenRouter key from global config (BYOK)");
    return it->get<std::string>();
  }
  kLog.debug("No OpenRouter API key found");
  return std::nullopt;
}

BrivetConfig& get_config(std::optional<fs::path> config_file) {
  static std::once_flag once;
  static std::unique_ptr<BrivetConfig> instance;
  // std::call_once builds the instance once, even when several threads make the first call
  // together. Later arguments are ignored, so the first caller decides the file.
  std::call_once(once, [&] { instance = std::make_unique<BrivetConfig>(config_file); });
  return *instance;
}

void apply_log_settings(const BrivetConfig& config, bool quiet_terminal) {
  try {
    log::Level level = log::Level::info;
    const std::optional<std::string> from_env = paths::env("BRIVET_LOG_LEVEL");
    const Json configured = config.get("logging.level");
    // The environment variable wins even when it names no known level. An unknown value there
    // gives INFO with a warning, not the configured level.
    const std::string name = from_env ? *from_env : configured.is_string() ? configured.get<std::string>() : "";
    if (!name.empty()) {
      if (const auto parsed = log::parse_level(name)) {
        level = *parsed;
      } else {
        kLog.warning(fmt::format("Unknown log level '{}' ({}); using INFO", name,
                                 from_env ? "BRIVET_LOG_LEVEL" : "logging.level"));
      }
    }
    log::set_level(level);

    const Json file_setting = config.get("logging.file");
    std::optional<fs::path> file;
    if (file_setting.is_string() && !file_setting.get<std::string>().empty()) {
      file = paths::expand_user(file_setting.get<std::string>());
    }
    if (quiet_terminal && ::isatty(STDERR_FILENO)) {
      // Standard error is raised to at least WARNING. With level DEBUG it shows warnings and
      // errors, with level ERROR only errors, and a log file is always opened so lines at the
      // level are still kept.
      log::set_stderr_floor(std::max(level, log::Level::warning));
      if (!file) file = fs::path("logs") / "brivet.log";
    }
    if (!file) return;
    std::error_code ec;
    // Directory errors go into ec instead of throwing, and either failure is reported as one
    // warning.
    if (file->has_parent_path()) paths::create_data_directories(file->parent_path(), ec);
    if (ec || !log::add_file(*file)) kLog.warning("Cannot write the log file " + file->string());
  } catch (const std::exception& e) {
    kLog.warning(std::string("Log settings not applied: ") + e.what());
  }
}

}  // namespace brivet
