// The MCP server program: serves the project in the current directory (or
// --project DIR) to an MCP client over standard input and output.
#include "brivet_core/server/mcp_stdio.h"

int main(int argc, char** argv) { return brivet::run_mcp_stdio_main(argc, argv); }
