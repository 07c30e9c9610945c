// The commands of `brivet`. Each prints its lines on standard output and
// returns the exit status (0 ran, 1 usage error or failure); an exception
// that escapes is reported by main as "Error: {error}" with status 1.
#pragma once

#include "brivet_core/cli/cli_options.h"

namespace brivet {

class CodeManager;

// Context store (cli_context_commands.cpp).
int cmd_create_ref(const CliOptions& options, const CodeManager& manager);
int cmd_resolve_ref(const CliOptions& options, const CodeManager& manager);
int cmd_status(const CodeManager& manager);
int cmd_optimize_context(const CodeManager& manager);

// Code index (cli_index_commands.cpp).
int cmd_index_status();
int cmd_rebuild_index();
int cmd_describe();
int cmd_query(const CliOptions& options);

// cli_smart_context.cpp
int cmd_smart_context(const CliOptions& options);

// cli_mini_rag.cpp
int cmd_mini_rag(const CliOptions& options);

// cli_run.cpp
int cmd_run(const CliOptions& options);

// cli_model_commands.cpp: `model pull [repository]`.
int cmd_model(const CliOptions& options);

// cli_metrics_report.cpp
int cmd_metrics();

// Answers from the index alone (cli_code_commands.cpp).
int cmd_search(const CliOptions& options);
int cmd_refs(const CliOptions& options);
int cmd_outline(const CliOptions& options);

}  // namespace brivet
