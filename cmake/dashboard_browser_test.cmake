# The dashboard page in a real browser: Debian's chromium, driven by
# playwright-core (pinned in tests/dashboard/package-lock.json, installed
# with `npm ci` into the build tree, never the repo), against the real
# run_api_server, run by Node.js from CTest.

set(_dir ${PROJECT_BINARY_DIR}/dashboard_test)
set(_src ${PROJECT_SOURCE_DIR}/tests/dashboard)
file(MAKE_DIRECTORY ${_dir})
configure_file(${_src}/package.json ${_dir}/package.json COPYONLY)
configure_file(${_src}/dashboard_test.mjs ${_dir}/dashboard_test.mjs COPYONLY)

# Installs again only when the lock file changed.
file(SHA256 ${_src}/package-lock.json _lock_digest)
set(_stamp ${_dir}/node_modules/.brivet-lock-${_lock_digest})
if(NOT EXISTS ${_stamp})
  find_program(BRIVET_NPM npm REQUIRED)
  configure_file(${_src}/package-lock.json ${_dir}/package-lock.json COPYONLY)
  message(STATUS "Installing the browser driver from npm (tests/dashboard/package-lock.json)")
  execute_process(
    COMMAND ${BRIVET_NPM} ci --ignore-scripts --no-audit --no-fund --silent
    WORKING_DIRECTORY ${_dir}
    RESULT_VARIABLE _npm_rc)
  if(NOT _npm_rc EQUAL 0)
    message(FATAL_ERROR "npm ci in ${_dir} failed (${_npm_rc}); run scripts/bootstrap to install npm")
  endif()
  file(TOUCH ${_stamp})
endif()

find_program(BRIVET_NODE node REQUIRED)
# The test says so when the browser is missing (scripts/bootstrap installs it).
find_program(BRIVET_CHROMIUM chromium)
if(NOT BRIVET_CHROMIUM)
  set(BRIVET_CHROMIUM chromium)
endif()
add_test(NAME Dashboard.Browser
         COMMAND ${BRIVET_NODE} ${_dir}/dashboard_test.mjs ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${BRIVET_CHROMIUM})
set_tests_properties(Dashboard.Browser PROPERTIES TIMEOUT 240)
