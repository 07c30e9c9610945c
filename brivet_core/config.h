// BrivetConfig: the settings of one process. Built-in defaults overlaid (one
// level deep) by a JSON configuration file, read through dotted keys such as
// "mini_rag.enabled". Also answers which OpenRouter key to use: the
// environment's, else the one in the per-user key file ~/.brivet/config.json.
// get_config() returns the process-wide instance. All members are safe to
// call from several threads; getters return copies.
#pragma once

#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_io.h"

namespace brivet {

class BrivetConfig {
 public:
  // Without a path: "brivet.config.json" in the current directory when it
  // exists, else "~/.brivet/config.json" (which need not exist).
  explicit BrivetConfig(std::optional<std::filesystem::path> config_file = std::nullopt);

  // Dotted lookup; the value found (null included) or `default_value`.
  Json get(std::string_view key, const Json& default_value = nullptr) const;

  // Dotted assignment; missing sections are created. Throws
  // std::runtime_error when an intermediate member is not a mapping.
  void set(std::string_view key, const Json& value);

  // Writes the settings to config_file() (2-space JSON, parents created).
  // Provider keys filled from the environment are written as "". Throws on
  // failure after logging it.
  void save_config() const;

  Json get_local_engine_config() const;
  Json get_database_config() const;
  Json get_api_config() const;
  Json get_provider_config(std::string_view provider) const;
  bool is_provider_enabled(std::string_view provider) const;

  // The api_keys object of ~/.brivet/config.json, with "openrouter" decoded
  // from Base64 when "encrypted" is true; empty on any failure.
  Json load_api_keys() const;

  // OPENROUTER_API_KEY when non-empty, else the key file's, else nullopt.
  std::optional<std::string> get_openrouter_key() const;

  const std::filesystem::path& config_file() const { return config_file_; }
  Json config() const;

  // Path of the per-user key file, "~/.brivet/config.json".
  static std::filesystem::path global_config_path();

 private:
  void load();

  std::filesystem::path config_file_;
  mutable std::shared_mutex mutex_;
  Json config_;
  // Providers whose api_key came from the environment: (name, value).
  std::vector<std::pair<std::string, std::string>> env_keys_;
};

// The process-wide instance; the first call creates it from its argument and
// later calls ignore theirs.
BrivetConfig& get_config(std::optional<std::filesystem::path> config_file = std::nullopt);

// Applies the log settings of `config`: the level from env BRIVET_LOG_LEVEL,
// else "logging.level" (INFO when neither names a level; an unknown name is
// warned about), and the log file "logging.file" when set. With
// `quiet_terminal` and standard error a terminal, standard error shows only
// warnings and errors while every line at the level goes to the log file
// ("logging.file", else "logs/brivet.log" under the working directory). A
// log file that cannot be opened is warned about; never throws.
void apply_log_settings(const BrivetConfig& config, bool quiet_terminal);

}  // namespace brivet
