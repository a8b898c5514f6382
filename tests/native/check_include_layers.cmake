# Fails unless every source file below SOURCE_DIR keeps to the layers, whose dependencies point
# down only:
#   platform/   includes "platform/..." only
#   kernel/     includes "kernel/..." and "platform/..."
#   binding/    includes anything
# and nothing below the binding layer includes Python.h, in either spelling. Inside the kernel the
# same holds for its folders, one operation's pieces each, lowest first:
#   support/ <- line_fold/ <- weights/ <- fold/ <- unfold/ <- overlap_add/
# a kernel file includes from its own folder and the folders below it only. Every file must sit
# in one of the layers' folders, and every kernel file in one of the kernel's: a file elsewhere
# would be checked by nothing. An include that climbs out of the tree ("../...") names no layer
# and fails too.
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
# The kernel's folders, lowest first.
set(kernel_folders support line_fold weights fold unfold overlap_add)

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
  # A kernel file may use its own folder, the folders below it, and the platform.
  set(allowed "${allowed_${layer}}")
  set(rule_owner "${layer}/")
  if(layer STREQUAL "kernel")
    string(REGEX MATCH "^kernel/([^/]+)/" kernel_folder_path "${source}")
    set(kernel_folder "${CMAKE_MATCH_1}")
    list(FIND kernel_folders "${kernel_folder}" kernel_rank)
    if(kernel_folder_path STREQUAL "" OR kernel_rank EQUAL -1)
      list(JOIN kernel_folders "/, " kernel_folder_names)
      list(APPEND problems "${source}: not in a kernel folder (${kernel_folder_names}/)")
      continue()
    endif()
    set(allowed "platform/")
    foreach(folder IN LISTS kernel_folders)
      list(APPEND allowed "kernel/${folder}/")
      if(folder STREQUAL kernel_folder)
        break()
      endif()
    endforeach()
    set(rule_owner "kernel/${kernel_folder}/")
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
    if(allowed STREQUAL "*")
      continue()
    endif()
    set(permitted FALSE)
    foreach(prefix IN LISTS allowed)
      string(FIND "${included}" "${prefix}" position)
      if(position EQUAL 0)
        set(permitted TRUE)
      endif()
    endforeach()
    if(NOT permitted)
      list(APPEND problems "${source}: includes \"${included}\", which ${rule_owner} may not use")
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
