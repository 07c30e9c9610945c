// The MCP tools: brivet_describe, brivet_query, brivet_metrics,
// brivet_search_symbols and brivet_smart_context, each a thin cover over
// the code the HTTP endpoints and actions run. The served project's index
// is kept warm across calls by its refresher and watcher.
#pragma once

#include <string>

#include "brivet_core/server/mcp_server.h"
#include "util/json_io.h"

namespace brivet {

// The tools/list entries: name, title, description, inputSchema,
// outputSchema (for structured results) and annotations.
Json mcp_tool_list();
bool mcp_tool_exists(const std::string& name);

// Runs a tool. A failure of the tool (bad arguments, an error while it
// runs) is a result with isError and a readable text, never an exception.
Json call_mcp_tool(const std::string& name, const Json& arguments, const McpCallContext& context);

// Brings the served project's index up to date (watching it from then on);
// reports progress through `context` while the first build runs.
void warm_mcp_index(const McpCallContext& context = {});

}  // namespace brivet
