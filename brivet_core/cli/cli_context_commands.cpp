// create-ref, resolve-ref, status and optimize-context: the context
// reference store from the command line.
#include <fmt/core.h>

#include "brivet_core/cli/cli_commands.h"
#include "brivet_core/cli/cli_format.h"
#include "brivet_core/context/code_manager.h"
#include "util/console.h"

namespace brivet {

using console::print;

// At least three arguments are needed; any beyond the third are ignored.
int cmd_create_ref(const CliOptions& options, const CodeManager& manager) {
  if (options.args.size() < 3) {
    print("Usage: brivet create-ref <context_type> <context_id> <version>");
    return 1;
  }
  // Arguments are taken in the order type, id, version.
  const std::string ref = manager.create_reference(options.args[0], options.args[1], options.args[2]);
  print("Created reference: " + ref);
  return 0;
}

int cmd_resolve_ref(const CliOptions& options, const CodeManager& manager) {
  if (options.args.empty()) {
    print("Usage: brivet resolve-ref <reference>");
    return 1;
  }
  // Only the first argument is resolved; the rest are ignored.
  print("Resolved context: " + manager.resolve_reference(options.args[0]));
  return 0;
}

int cmd_status(const CodeManager& manager) {
  print("Brivet Status:");
  const Json status = manager.get_status();
  // Text values print without quotes and others in literal form, in the order the status object
  // yields its items.
  for (const auto& [key, value] : status.items()) print(fmt::format("  {}: {}", key, cli::plain(value)));
  return 0;
}

int cmd_optimize_context(const CodeManager& manager) {
  // The result is shown in literal form, so a text result appears quoted.
  print("Optimization complete: " + cli::literal(manager.optimize_context()));
  return 0;
}

}  // namespace brivet
