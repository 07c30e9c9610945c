// The parsed options of one `brivet` invocation, and the settings they
// reach: the process-wide configuration (opened from --config), its
// "mini_rag" section, and the local model's generation settings that
// --max-tokens and --temperature override.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "util/json_io.h"

namespace brivet {

class BrivetConfig;

struct CliOptions {
  std::optional<std::string> config;   // --config
  std::string engine = "gemma";        // --engine; the parser accepts only "gemma"
  std::optional<int> max_tokens;       // --max-tokens; 0 means "keep the configured value"
  std::optional<double> temperature;   // --temperature; 0 included
  bool json = false;                   // --json: search, refs and outline print JSON
  std::string command;
  std::vector<std::string> args;

  // The arguments from `from` on, joined with single spaces.
  std::string joined_args(std::size_t from = 0) const;
};

// The process-wide configuration; the first call fixes the file (--config,
// else the default search).
BrivetConfig& cli_config(const CliOptions& options);

// The "mini_rag" section ({} when absent or null). Throws
// std::runtime_error when it is something other than a mapping.
Json mini_rag_settings(const BrivetConfig& config);

// `enabled` of the mini_rag settings, true when absent.
bool mini_rag_enabled(const Json& settings);

// local_engine.gemma ({} when absent or null).
Json gemma_settings(const BrivetConfig& config);

// Writes --max-tokens (when given and not 0) and --temperature (when given)
// into local_engine.gemma of the configuration itself, so that every later
// reader sees them; returns the gemma settings afterwards.
Json apply_generation_overrides(BrivetConfig& config, const CliOptions& options);

// A numeric setting: `fallback` when absent or null; throws
// std::runtime_error naming `key` when it is not a number.
double number_setting(const Json& settings, const char* key, double fallback);

}  // namespace brivet
