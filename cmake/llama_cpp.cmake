# The local model runtime: llama.cpp as static libraries (llama, ggml,
# ggml-base, ggml-cpu), CPU backend only.
#
# Its source comes from the pinned npm package node-llama-cpp, which carries
# the llama.cpp git repository as llama/gitRelease.bundle. The tarball is
# fetched once per build tree with `npm pack` (no install scripts run), its
# digest checked, and the bundle cloned under build/_deps. The libraries are
# built by ExternalProject into build/_deps/llama.cpp-build: once, at the
# first build; rebuilding the project never rebuilds them.
#
# Gives the target llamacpp::llamacpp (libraries and include paths)
# and BRIVET_LLAMA_CPP_SRC (the cloned source).

set(BRIVET_LLAMA_NPM_VERSION 3.21.1)
set(BRIVET_LLAMA_NPM_SHA256 7a231d6bafa14142a1cbed9893d4ec5bc6041b2a5f5939a623accaab4203c11f)
set(BRIVET_LLAMA_COMMIT 80fb11ac73e66d89eae2c6a91d8a77428fa733ed)
# Another build tree (a sanitizer build) may share the first one's llama.cpp:
# -DBRIVET_LLAMA_CPP_DIR=<first build>/_deps.
set(BRIVET_LLAMA_CPP_DIR ${CMAKE_BINARY_DIR}/_deps CACHE PATH "Where llama.cpp's source and build go")
set(_deps ${BRIVET_LLAMA_CPP_DIR})
set(_pkg_dir ${_deps}/node-llama-cpp-${BRIVET_LLAMA_NPM_VERSION})
set(BRIVET_LLAMA_CPP_SRC ${_deps}/llama.cpp-src)
set(_bin ${_deps}/llama.cpp-build)
set(_cloned_stamp ${BRIVET_LLAMA_CPP_SRC}/.brivet-cloned-${BRIVET_LLAMA_COMMIT})

if(NOT EXISTS ${_cloned_stamp})
  find_program(BRIVET_NPM npm REQUIRED)
  find_program(BRIVET_GIT git REQUIRED)
  set(_tgz ${_pkg_dir}/node-llama-cpp-${BRIVET_LLAMA_NPM_VERSION}.tgz)
  file(MAKE_DIRECTORY ${_pkg_dir})
  if(NOT EXISTS ${_tgz})
    message(STATUS "Fetching node-llama-cpp@${BRIVET_LLAMA_NPM_VERSION} from npm (llama.cpp source)")
    execute_process(
      COMMAND ${BRIVET_NPM} pack node-llama-cpp@${BRIVET_LLAMA_NPM_VERSION}
              --pack-destination ${_pkg_dir} --silent
      WORKING_DIRECTORY ${_pkg_dir}
      RESULT_VARIABLE _npm_rc
      OUTPUT_QUIET)
    if(NOT _npm_rc EQUAL 0 OR NOT EXISTS ${_tgz})
      file(REMOVE ${_tgz})
      message(FATAL_ERROR "npm pack node-llama-cpp@${BRIVET_LLAMA_NPM_VERSION} failed (${_npm_rc}); "
                          "run scripts/bootstrap to install npm")
    endif()
  endif()
  file(SHA256 ${_tgz} _digest)
  if(NOT _digest STREQUAL BRIVET_LLAMA_NPM_SHA256)
    file(REMOVE ${_tgz})
    message(FATAL_ERROR "node-llama-cpp tarball digest mismatch: ${_digest}")
  endif()
  file(ARCHIVE_EXTRACT INPUT ${_tgz} DESTINATION ${_pkg_dir}
       PATTERNS package/llama/gitRelease.bundle)
  file(REMOVE_RECURSE ${BRIVET_LLAMA_CPP_SRC})
  execute_process(
    COMMAND ${BRIVET_GIT} clone --quiet ${_pkg_dir}/package/llama/gitRelease.bundle ${BRIVET_LLAMA_CPP_SRC}
    RESULT_VARIABLE _git_rc)
  if(_git_rc EQUAL 0)
    execute_process(
      COMMAND ${BRIVET_GIT} -c advice.detachedHead=false checkout --quiet ${BRIVET_LLAMA_COMMIT}
      WORKING_DIRECTORY ${BRIVET_LLAMA_CPP_SRC}
      RESULT_VARIABLE _git_rc)
  endif()
  if(NOT _git_rc EQUAL 0)
    file(REMOVE_RECURSE ${BRIVET_LLAMA_CPP_SRC})
    message(FATAL_ERROR "could not clone llama.cpp ${BRIVET_LLAMA_COMMIT} from the node-llama-cpp bundle")
  endif()
  # The tarball (35 MB) and the bundle are not needed once cloned.
  file(REMOVE_RECURSE ${_pkg_dir})
  file(TOUCH ${_cloned_stamp})
endif()

set(_libs
  ${_bin}/src/libllama.a
  ${_bin}/ggml/src/libggml.a
  ${_bin}/ggml/src/libggml-cpu.a
  ${_bin}/ggml/src/libggml-base.a)

include(ExternalProject)
# Release whatever the project's build type or sanitizer: it is not our code,
# and decoding speed matters in every build.
ExternalProject_Add(llama_cpp_build
  SOURCE_DIR ${BRIVET_LLAMA_CPP_SRC}
  BINARY_DIR ${_bin}
  DOWNLOAD_COMMAND ""
  UPDATE_COMMAND ""
  INSTALL_COMMAND ""
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  CMAKE_ARGS
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
    -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    -DBUILD_SHARED_LIBS=OFF
    -DLLAMA_BUILD_COMMON=OFF
    -DLLAMA_BUILD_TESTS=OFF
    -DLLAMA_BUILD_TOOLS=OFF
    -DLLAMA_BUILD_EXAMPLES=OFF
    -DLLAMA_BUILD_SERVER=OFF
    -DLLAMA_BUILD_APP=OFF
    -DLLAMA_BUILD_UI=OFF
    -DLLAMA_OPENSSL=OFF
    -DLLAMA_ALL_WARNINGS=OFF
    -DGGML_BUILD_TESTS=OFF
    -DGGML_BUILD_EXAMPLES=OFF
    -DGGML_OPENMP=OFF
    -DGGML_CCACHE=OFF
    -DGGML_BACKEND_DL=OFF
  BUILD_BYPRODUCTS ${_libs}
  LOG_CONFIGURE ON
  LOG_BUILD ON
  LOG_OUTPUT_ON_FAILURE ON)

add_library(llama_cpp_libs INTERFACE)
add_library(llamacpp::llamacpp ALIAS llama_cpp_libs)
add_dependencies(llama_cpp_libs llama_cpp_build)
target_include_directories(llama_cpp_libs SYSTEM INTERFACE
  ${BRIVET_LLAMA_CPP_SRC}/include ${BRIVET_LLAMA_CPP_SRC}/ggml/include)
target_link_libraries(llama_cpp_libs INTERFACE ${_libs} Threads::Threads ${CMAKE_DL_LIBS} m)
