# brivet_library(): one static library per folder, with its dependencies
# declared, so that the link line states the layering.
#
#   brivet_library(routing
#     SRCS query_routing.cpp ...
#     DEPS brivet::actions brivet::mini_rag      # what its headers and code use
#     PRIVATE_DEPS yaml-cpp)                     # used only inside its .cpp files
#
# The library is brivet_<name>, also known as brivet::<name>. Its files are
# those under PREFIX (default: the calling folder), and the layer check
# (check_layers.cmake, run on every build) fails the build when one of them
# includes a header of a library that is not among its dependencies.

set_property(GLOBAL PROPERTY BRIVET_LAYERS "")

function(brivet_library name)
  cmake_parse_arguments(A "" "PREFIX" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(brivet_${name} STATIC ${A_SRCS})
  add_library(brivet::${name} ALIAS brivet_${name})
  target_include_directories(brivet_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(brivet_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  if(NOT name STREQUAL "util")
    target_precompile_headers(brivet_${name} REUSE_FROM brivet_util)
  endif()

  if(NOT A_PREFIX)
    file(RELATIVE_PATH A_PREFIX ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    set(A_PREFIX "${A_PREFIX}/")
  endif()
  # Allowed layers: this one and, transitively, every brivet library it uses.
  # Libraries are declared bottom-up, so their own lists are complete.
  set(allowed ${name})
  foreach(dep IN LISTS A_DEPS A_PRIVATE_DEPS)
    if(dep MATCHES "^brivet::(.+)$")
      get_property(below GLOBAL PROPERTY BRIVET_LAYER_${CMAKE_MATCH_1}_ALLOWED)
      if(NOT below)
        message(FATAL_ERROR "brivet::${name} uses ${dep}, which is not declared yet")
      endif()
      list(APPEND allowed ${below})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY BRIVET_LAYER_${name}_ALLOWED ${allowed})
  set_property(GLOBAL PROPERTY BRIVET_LAYER_${name}_PREFIX ${A_PREFIX})
  set_property(GLOBAL APPEND PROPERTY BRIVET_LAYERS ${name})
endfunction()

# Writes the declared layers for check_layers.cmake and runs the check on
# every build that touched a source file. Call once, after every library.
function(brivet_layer_check)
  get_property(layers GLOBAL PROPERTY BRIVET_LAYERS)
  set(data "set(LAYERS ${layers})\n")
  set(globs "")
  foreach(layer IN LISTS layers)
    get_property(prefix GLOBAL PROPERTY BRIVET_LAYER_${layer}_PREFIX)
    get_property(allowed GLOBAL PROPERTY BRIVET_LAYER_${layer}_ALLOWED)
    string(APPEND data "set(PREFIX_${layer} \"${prefix}\")\nset(ALLOWED_${layer} ${allowed})\n")
    list(APPEND globs ${PROJECT_SOURCE_DIR}/${prefix}*.h ${PROJECT_SOURCE_DIR}/${prefix}*.cpp)
  endforeach()
  set(data_file ${PROJECT_BINARY_DIR}/brivet_layers.cmake)
  file(CONFIGURE OUTPUT ${data_file} CONTENT "${data}")
  file(GLOB_RECURSE checked CONFIGURE_DEPENDS ${globs})
  set(stamp ${PROJECT_BINARY_DIR}/brivet_layers.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DDATA=${data_file} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DSTAMP=${stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
    DEPENDS ${checked} ${data_file} ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
    COMMENT "Checking that each library includes only the layers it depends on"
    VERBATIM)
  add_custom_target(brivet_layers ALL DEPENDS ${stamp})
  foreach(layer IN LISTS layers)
    add_dependencies(brivet_${layer} brivet_layers)
  endforeach()
endfunction()
