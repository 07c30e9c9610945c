# brivet_npm_ci(<source dir> <build dir> <what>): installs the npm packages
# pinned by <source dir>/package-lock.json into <build dir>/node_modules with
# `npm ci --ignore-scripts` at configure time (never into the repo), again
# only when the lock file changed. Sets BRIVET_NPM_STAMP, a file that
# changes with the lock file, for build steps that use the packages.

function(brivet_npm_ci source dest what)
  file(MAKE_DIRECTORY ${dest})
  configure_file(${source}/package.json ${dest}/package.json COPYONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source}/package-lock.json)
  file(SHA256 ${source}/package-lock.json digest)
  set(stamp ${dest}/node_modules/.brivet-lock-${digest})
  if(NOT EXISTS ${stamp})
    find_program(BRIVET_NPM npm REQUIRED)
    configure_file(${source}/package-lock.json ${dest}/package-lock.json COPYONLY)
    file(RELATIVE_PATH lock ${PROJECT_SOURCE_DIR} ${source}/package-lock.json)
    message(STATUS "Installing ${what} from npm (${lock})")
    execute_process(
      COMMAND ${BRIVET_NPM} ci --ignore-scripts --no-audit --no-fund --silent
      WORKING_DIRECTORY ${dest}
      RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "npm ci in ${dest} failed (${rc}); run scripts/bootstrap to install npm")
    endif()
    file(TOUCH ${stamp})
  endif()
  set(BRIVET_NPM_STAMP ${stamp} PARENT_SCOPE)
endfunction()

# brivet_node_test_dir(<source dir> <build dir> <what> <script>): a Node.js
# test's npm packages (brivet_npm_ci), its script and the shared
# tests/start_server.mjs side by side in <build dir>; finds BRIVET_NODE.
function(brivet_node_test_dir source dest what script)
  brivet_npm_ci(${source} ${dest} "${what}")
  configure_file(${source}/${script} ${dest}/${script} COPYONLY)
  configure_file(${PROJECT_SOURCE_DIR}/tests/start_server.mjs ${dest}/start_server.mjs COPYONLY)
  find_program(BRIVET_NODE node REQUIRED)
endfunction()
