# Fails unless every source file below SOURCE_DIR keeps to the layers, whose dependencies point
# down only:
#   platform/   includes "platform/..." only
#   kernel/     includes "kernel/..." and "platform/..."
#   binding/    includes anything
# and nothing below the binding layer includes Python.h, in either spelling. Every file must sit
# in one of the layers' folders: a file elsewhere would belong to no layer and be checked by
# nothing. An include that climbs out of the tree ("../...") names no layer and fails too.
#
#   cmake -DSOURCE_DIR=<repository>/src -P check_include_layers.cmake
if(NOT DEFINED SOURCE_DIR OR SOURCE_DIR STREQUAL "")
  message(FATAL_ERROR "check_include_layers: SOURCE_DIR is not set")
endif()
if(NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "check_include_layers: ${SOURCE_DIR} is not a directory")
endif()

# The quoted includes each layer may use, as prefixes of the included path.
set(allowed_platform "platform/")
set(allowed_kernel "kernel/;platform/")
set(allowed_binding "*")

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" LIST_DIRECTORIES false "${SOURCE_DIR}/*")
set(problems "")
set(checked 0)
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+/" layer_folder "${source}")
  string(REGEX REPLACE "/$" "" layer "${layer_folder}")
  if(NOT DEFINED allowed_${layer})
    list(APPEND problems "${source}: not in a layer's folder (platform/, kernel/, binding/)")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  file(STRINGS "${SOURCE_DIR}/${source}" include_lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS include_lines)
    if(line MATCHES "[<\"]Python\\.h[>\"]" AND NOT layer STREQUAL "binding")
      list(APPEND problems "${source}: includes Python.h below the binding layer")
      continue()
    endif()
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\"")
      continue()
    endif()
    set(included "${CMAKE_MATCH_1}")
    if(allowed_${layer} STREQUAL "*")
      continue()
    endif()
    set(permitted FALSE)
    foreach(prefix IN LISTS allowed_${layer})
      string(FIND "${included}" "${prefix}" position)
      if(position EQUAL 0)
        set(permitted TRUE)
      endif()
    endforeach()
    if(NOT permitted)
      list(APPEND problems "${source}: includes \"${included}\", which ${layer}/ may not use")
    endif()
  endforeach()
endforeach()

if(problems)
  list(JOIN problems "\n  " shown)
  message(FATAL_ERROR "check_include_layers:\n  ${shown}")
endif()
if(checked EQUAL 0)
  message(FATAL_ERROR "check_include_layers: no source files found below ${SOURCE_DIR}")
endif()
message(STATUS "check_include_layers: ${checked} file(s) keep to their layers")
