# The MCP client test: the official MCP client library (pinned in
# tests/mcp_client/package-lock.json) installed with `npm ci` into the build
# tree, never the repo, and the test script run by Node.js from CTest.
include(${PROJECT_SOURCE_DIR}/cmake/npm_ci.cmake)

set(BRIVET_MCP_CLIENT_DIR ${PROJECT_BINARY_DIR}/mcp_client)
brivet_node_test_dir(${PROJECT_SOURCE_DIR}/tests/mcp_client ${BRIVET_MCP_CLIENT_DIR} "the MCP client library"
                     mcp_client_test.mjs)
add_test(NAME McpClient.BothTransports
         COMMAND ${BRIVET_NODE} ${BRIVET_MCP_CLIENT_DIR}/mcp_client_test.mjs ${PROJECT_BINARY_DIR})
set_tests_properties(McpClient.BothTransports PROPERTIES TIMEOUT 180)
