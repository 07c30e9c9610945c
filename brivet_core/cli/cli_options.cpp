/*
 * Reads one invocation's settings from the process-wide configuration. Sections come back as JSON
 * objects: empty when missing or null, an error when of any other type. Numeric settings are
 * type-checked and fall back to a default. apply_generation_overrides writes into the
 * configuration itself, so gemma sections copied out before it keep the old values.
 */
#include "brivet_core/cli/cli_options.h"

#include <fmt/core.h>

#include <filesystem>

#include "brivet_core/cli/cli_format.h"
#include "brivet_core/config.h"
#include "util/text.h"

namespace brivet {

std::string CliOptions::joined_args(std::size_t from) const {
  if (from >= args.size()) return {};
  return text::join(std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(from), args.end()), " ");
}

BrivetConfig& cli_config(const CliOptions& options) {
  // With --config the path is passed on; otherwise the default lookup is used.
  if (options.config) return get_config(std::filesystem::path(*options.config));
  return get_config();
}

namespace {
Json section(const Json& value, const char* name) {
  if (value.is_null()) return Json::object();
  if (!value.is_object()) throw std::runtime_error(fmt::format("configuration section '{}' must be an object", name));
  return value;
}
}  // namespace

Json mini_rag_settings(const BrivetConfig& config) { return section(config.get("mini_rag"), "mini_rag"); }

bool mini_rag_enabled(const Json& settings) {
  const auto it = settings.find("enabled");
  // A present value, null included, is judged by cli::truthy.
  return it == settings.end() || cli::truthy(*it);
}

Json gemma_settings(const BrivetConfig& config) {
  return section(config.get("local_engine.gemma"), "local_engine.gemma");
}

Json apply_generation_overrides(BrivetConfig& config, const CliOptions& options) {
  // A --max-tokens of 0 is skipped, so the configured value stays.
  if (options.max_tokens && *options.max_tokens != 0) config.set("local_engine.gemma.max_tokens", *options.max_tokens);
  if (options.temperature) config.set("local_engine.gemma.temperature", *options.temperature);
  return gemma_settings(config);
}

double number_setting(const Json& settings, const char* key, double fallback) {
  const auto it = settings.find(key);
  if (it == settings.end() || it->is_null()) return fallback;
  if (!it->is_number()) throw std::runtime_error(fmt::format("setting '{}' must be a number, not {}", key, dump_json_line(*it)));
  return it->get<double>();
}

}  // namespace brivet
