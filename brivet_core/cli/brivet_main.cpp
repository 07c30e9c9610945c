// The `brivet` command line: parses the options, starts the log on standard
// error (on a terminal only warnings and errors, the detail in the log file)
// and runs one command. Only the context commands open the context
// store, so that the others run where nothing can be written.
// Exit status: 0 when the command ran, 1 for usage errors, unknown commands
// and failures ("Error: {error}" on standard error), 2 for a malformed
// command line.
#include <fmt/core.h>

#include <unistd.h>

#include <exception>

#include "brivet_core/cli/cli_commands.h"
#include "brivet_core/cli/cli_options.h"
#include "brivet_core/cli/cli_parser.h"
#include "brivet_core/config.h"
#include "brivet_core/context/code_manager.h"
#include "brivet_core/context/index_post_build_steps.h"
#include "util/atomic_file.h"
#include "util/console.h"
#include "util/log.h"

namespace {

int dispatch(const brivet::CliOptions& o) {
  using namespace brivet;
  const std::string& c = o.command;
  if (c == "create-ref") return cmd_create_ref(o, CodeManager());
  if (c == "resolve-ref") return cmd_resolve_ref(o, CodeManager());
  if (c == "query") return cmd_query(o);
  if (c == "run") return cmd_run(o);
  if (c == "model") return cmd_model(o);
  if (c == "mini-rag") return cmd_mini_rag(o);
  if (c == "status") return cmd_status(CodeManager());
  if (c == "optimize-context") return cmd_optimize_context(CodeManager());
  if (c == "smart-context") return cmd_smart_context(o);
  if (c == "index-status") return cmd_index_status();
  if (c == "rebuild-index") return cmd_rebuild_index();
  if (c == "metrics") return cmd_metrics();
  if (c == "describe") return cmd_describe();
  if (c == "search") return cmd_search(o);
  if (c == "refs") return cmd_refs(o);
  if (c == "outline") return cmd_outline(o);
  console::print("Unknown command: " + c);
  std::string help = help_text();
  if (!help.empty() && help.back() == '\n') help.pop_back();
  console::print(help);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  brivet::install_post_build_steps();
  brivet::CliOptions options;
  if (const auto status = brivet::parse_command_line(argc, argv, options)) return *status;
  try {
    brivet::log::configure();
    // On a terminal the log keeps to warnings and errors from the start; the
    // settings then say the level and where the detail goes.
    if (::isatty(STDERR_FILENO)) brivet::log::set_stderr_floor(brivet::log::Level::warning);
    brivet::log::set_level(brivet::log::Level::warning);  // reading the settings logs below the level they set
    brivet::apply_log_settings(brivet::cli_config(options), /*quiet_terminal=*/true);
    brivet::sweep_written_directories();
    return dispatch(options);
  } catch (const std::exception& e) {
    brivet::console::err(fmt::format("Error: {}\n", e.what()));
  } catch (...) {
    brivet::console::err("Error: unknown error\n");
  }
  return 1;
}
