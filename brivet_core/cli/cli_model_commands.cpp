// `brivet model pull [repository]`: downloads the local model's file from the
// hub when the user asks for it (the configured model_path, or the
// repository given), with the download's progress bar on a terminal.
#include <fmt/core.h>

#include "apis/gemma_local_adapter.h"
#include "brivet_core/cli/cli_commands.h"
#include "brivet_core/config.h"
#include "util/console.h"

namespace brivet {

int cmd_model(const CliOptions& o) {
  if (o.args.empty() || o.args[0] != "pull" || o.args.size() > 2) {
    console::print("Usage: brivet model pull [repository]");
    return 1;
  }
  BrivetConfig& config = cli_config(o);
  const std::optional<std::string> repo = o.args.size() == 2 ? std::optional(o.args[1]) : std::nullopt;
  const PulledModel pulled = pull_hub_model(gemma_settings(config), repo);
  console::print(pulled.already_present
                     ? fmt::format("The model of {} is on this machine already: {}", pulled.repo, pulled.file.string())
                     : fmt::format("Downloaded the model of {}: {}", pulled.repo, pulled.file.string()));
  // Say so when the settings will not load what was pulled.
  if (!pulled.configured) {
    console::print(fmt::format("To use it, set local_engine.gemma.model_path to \"{}\" in {}", pulled.repo,
                               config.config_file().string()));
  }
  if (pulled.local_file) {
    console::print(fmt::format("local_engine.gemma.local_path holds a model ({}), which is loaded instead",
                               pulled.local_file->string()));
  }
  return 0;
}

}  // namespace brivet
