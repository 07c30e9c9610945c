# The Python grammar: the brivet_ts_python library.
#
# The grammar's generated C sources come from the pinned npm package
# tree-sitter-python, fetched once per build tree with `npm pack` (no install
# scripts run) and unpacked under the build directory; the tarball's digest is
# checked. They are compiled into a static library and linked against the
# system's tree-sitter runtime.

set(BRIVET_TS_PYTHON_VERSION 0.23.6)
set(BRIVET_TS_PYTHON_SHA256 aab5b860d93dbf84b37fed532f7dacc0468ede5387d0c74911d68f964287662a)
set(BRIVET_TS_PYTHON_DIR ${CMAKE_BINARY_DIR}/_deps/tree-sitter-python-${BRIVET_TS_PYTHON_VERSION})
set(BRIVET_TS_PYTHON_SRC ${BRIVET_TS_PYTHON_DIR}/package/src)

if(NOT EXISTS ${BRIVET_TS_PYTHON_SRC}/parser.c OR NOT EXISTS ${BRIVET_TS_PYTHON_SRC}/scanner.c)
  find_program(BRIVET_NPM npm REQUIRED)
  set(_tgz ${BRIVET_TS_PYTHON_DIR}/tree-sitter-python-${BRIVET_TS_PYTHON_VERSION}.tgz)
  file(MAKE_DIRECTORY ${BRIVET_TS_PYTHON_DIR})
  if(NOT EXISTS ${_tgz})
    message(STATUS "Fetching tree-sitter-python@${BRIVET_TS_PYTHON_VERSION} from npm")
    execute_process(
      COMMAND ${BRIVET_NPM} pack tree-sitter-python@${BRIVET_TS_PYTHON_VERSION}
              --pack-destination ${BRIVET_TS_PYTHON_DIR} --silent
      WORKING_DIRECTORY ${BRIVET_TS_PYTHON_DIR}
      RESULT_VARIABLE _npm_rc
      OUTPUT_QUIET)
    if(NOT _npm_rc EQUAL 0 OR NOT EXISTS ${_tgz})
      file(REMOVE ${_tgz})
      message(FATAL_ERROR "npm pack tree-sitter-python@${BRIVET_TS_PYTHON_VERSION} failed (${_npm_rc}); "
                          "run scripts/bootstrap to install npm")
    endif()
  endif()
  file(SHA256 ${_tgz} _digest)
  if(NOT _digest STREQUAL BRIVET_TS_PYTHON_SHA256)
    file(REMOVE ${_tgz})
    message(FATAL_ERROR "tree-sitter-python tarball digest mismatch: ${_digest}")
  endif()
  file(ARCHIVE_EXTRACT INPUT ${_tgz} DESTINATION ${BRIVET_TS_PYTHON_DIR}
       PATTERNS package/src package/LICENSE)
endif()

pkg_check_modules(TREE_SITTER REQUIRED IMPORTED_TARGET tree-sitter)

# Generated grammar code: compiled as C, optimised whatever the build type,
# without the project's warning flags (it is not our code).
add_library(brivet_ts_python STATIC
  ${BRIVET_TS_PYTHON_SRC}/parser.c
  ${BRIVET_TS_PYTHON_SRC}/scanner.c)
target_include_directories(brivet_ts_python PRIVATE ${BRIVET_TS_PYTHON_SRC})
set_target_properties(brivet_ts_python PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
target_compile_options(brivet_ts_python PRIVATE -O2 -w)

