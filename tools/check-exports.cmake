# Fails unless the shared object LIBRARY exports exactly one defined dynamic symbol, EXPECTED,
# and it is a function.
#
#   cmake -DNM=<nm> -DLIBRARY=<file.so> -DEXPECTED=<symbol> -P check-exports.cmake
#
# Run after every link of the extension module: a symbol that leaks out (a template instantiation
# from a standard header, say) could bind to another extension's copy at load time.
foreach(required NM LIBRARY EXPECTED)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "check-exports: ${required} is not set")
  endif()
endforeach()

execute_process(
  COMMAND "${NM}" -D --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "check-exports: ${NM} failed on ${LIBRARY} (${status}): ${errors}")
endif()

# Each line is "<address> <type> <name>"; the type letter T is a defined function in .text.
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(exported "")
set(expected_is_function FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.+)$")
    list(APPEND exported "${CMAKE_MATCH_2} (${CMAKE_MATCH_1})")
    if(CMAKE_MATCH_2 STREQUAL EXPECTED AND CMAKE_MATCH_1 STREQUAL "T")
      set(expected_is_function TRUE)
    endif()
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "check-exports: cannot read this line of ${NM}'s output: '${line}'")
  endif()
endforeach()

list(LENGTH exported count)
if(NOT count EQUAL 1 OR NOT expected_is_function)
  list(JOIN exported "\n  " shown)
  message(FATAL_ERROR
    "check-exports: ${LIBRARY} must export exactly one function, ${EXPECTED}; it exports ${count} "
    "defined symbol(s):\n  ${shown}")
endif()
