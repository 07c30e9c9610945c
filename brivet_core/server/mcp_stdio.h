// brivet-mcp: the MCP server over standard input and output, one JSON-RPC
// message per line (logs and every other output go to standard error). It
// serves the project in its working directory (or --project DIR), keeps its
// index warm for its whole life, and runs tool calls on a few worker
// threads so that ping and cancellation are answered while a long call
// runs. Calls beyond a bounded queue of waiting ones are answered "server
// busy" (a JSON-RPC error), and a client that stops reading holds up the
// reading of its further messages, never more threads or memory.
#pragma once

namespace brivet {

int run_mcp_stdio_main(int argc, char** argv);

}  // namespace brivet
