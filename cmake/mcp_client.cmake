# The MCP client test: the official MCP client library (pinned in
# tests/mcp_client/package-lock.json) installed with `npm ci` into the build
# tree, never the repo, and the test script run by Node.js from CTest.

set(BRIVET_MCP_CLIENT_DIR ${PROJECT_BINARY_DIR}/mcp_client)
set(_src ${PROJECT_SOURCE_DIR}/tests/mcp_client)
file(MAKE_DIRECTORY ${BRIVET_MCP_CLIENT_DIR})
configure_file(${_src}/package.json ${BRIVET_MCP_CLIENT_DIR}/package.json COPYONLY)
configure_file(${_src}/mcp_client_test.mjs ${BRIVET_MCP_CLIENT_DIR}/mcp_client_test.mjs COPYONLY)

# Installs again only when the lock file changed.
file(SHA256 ${_src}/package-lock.json _lock_digest)
set(_stamp ${BRIVET_MCP_CLIENT_DIR}/node_modules/.brivet-lock-${_lock_digest})
if(NOT EXISTS ${_stamp})
  find_program(BRIVET_NPM npm REQUIRED)
  configure_file(${_src}/package-lock.json ${BRIVET_MCP_CLIENT_DIR}/package-lock.json COPYONLY)
  message(STATUS "Installing the MCP client library from npm (tests/mcp_client/package-lock.json)")
  execute_process(
    COMMAND ${BRIVET_NPM} ci --ignore-scripts --no-audit --no-fund --silent
    WORKING_DIRECTORY ${BRIVET_MCP_CLIENT_DIR}
    RESULT_VARIABLE _npm_rc)
  if(NOT _npm_rc EQUAL 0)
    message(FATAL_ERROR "npm ci in ${BRIVET_MCP_CLIENT_DIR} failed (${_npm_rc}); run scripts/bootstrap to install npm")
  endif()
  file(TOUCH ${_stamp})
endif()

find_program(BRIVET_NODE node REQUIRED)
add_test(NAME McpClient.BothTransports
         COMMAND ${BRIVET_NODE} ${BRIVET_MCP_CLIENT_DIR}/mcp_client_test.mjs ${PROJECT_BINARY_DIR})
set_tests_properties(McpClient.BothTransports PROPERTIES TIMEOUT 180)
