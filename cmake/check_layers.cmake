# Fails when a library's file includes a project header of a library it does
# not depend on (directly or through its dependencies), or a test header.
# Run by the build: cmake -DDATA=<layers file> -DSOURCE_DIR=<dir> -DSTAMP=<file> -P check_layers.cmake

cmake_minimum_required(VERSION 3.25)
include(${DATA})

# The layer that owns an include path: the longest matching prefix.
function(owner_of path out)
  set(best "")
  set(best_length 0)
  foreach(layer IN LISTS LAYERS)
    string(LENGTH "${PREFIX_${layer}}" length)
    string(SUBSTRING "${path}" 0 ${length} head)
    if(head STREQUAL PREFIX_${layer} AND length GREATER best_length)
      set(best ${layer})
      set(best_length ${length})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

set(errors 0)
foreach(layer IN LISTS LAYERS)
  file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}
       ${SOURCE_DIR}/${PREFIX_${layer}}*.h ${SOURCE_DIR}/${PREFIX_${layer}}*.cpp)
  foreach(file IN LISTS files)
    owner_of(${file} file_owner)
    if(NOT file_owner STREQUAL layer)
      continue()  # a nested library's file
    endif()
    file(STRINGS ${SOURCE_DIR}/${file} includes REGEX "^#include \"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*$" "\\1" included "${line}")
      if(included MATCHES "^tests/")
        message(SEND_ERROR "${file}: includes test code ${included}")
        math(EXPR errors "${errors} + 1")
        continue()
      endif()
      owner_of(${included} included_owner)
      if(included_owner STREQUAL "")
        continue()  # not a header of the project's libraries
      endif()
      if(NOT included_owner IN_LIST ALLOWED_${layer})
        message(SEND_ERROR "${file}: includes ${included} of brivet::${included_owner}, "
                           "which brivet::${layer} does not depend on")
        math(EXPR errors "${errors} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

if(errors GREATER 0)
  message(FATAL_ERROR "${errors} include(s) against the layering")
endif()
file(TOUCH ${STAMP})
