# The dashboard page in a real browser: Debian's chromium, driven by
# playwright-core (pinned in tests/dashboard/package-lock.json, installed
# with `npm ci` into the build tree, never the repo), against the real
# run_api_server, run by Node.js from CTest.
include(${PROJECT_SOURCE_DIR}/cmake/npm_ci.cmake)

set(_dir ${PROJECT_BINARY_DIR}/dashboard_test)
brivet_node_test_dir(${PROJECT_SOURCE_DIR}/tests/dashboard ${_dir} "the browser driver" dashboard_test.mjs)
# The test says so when the browser is missing (scripts/bootstrap installs it).
find_program(BRIVET_CHROMIUM chromium)
if(NOT BRIVET_CHROMIUM)
  set(BRIVET_CHROMIUM chromium)
endif()
add_test(NAME Dashboard.Browser
         COMMAND ${BRIVET_NODE} ${_dir}/dashboard_test.mjs ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${BRIVET_CHROMIUM})
set_tests_properties(Dashboard.Browser PROPERTIES TIMEOUT 240)
