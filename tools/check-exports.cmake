# Fails unless the shared object LIBRARY exports exactly one defined dynamic symbol, EXPECTED,
# and it is a function.
#
#   cmake -DNM=<nm> [-DOBJDUMP=<objdump> -DFORMAT=elf|macho|coff] -DLIBRARY=<file> -DEXPECTED=<symbol>
#         -P check-exports.cmake
#
# TOLERATED, a regular expression, names further exports that are let through (listed, not
# counted).
# FORMAT (default elf) is the object format: ELF's dynamic symbol table (nm -D), Mach-O's external
# symbols (nm -g, whose names carry a leading underscore), a Windows DLL's export table (objdump
# -p; it does not say whether an export is a function, only its name).
#
# Run after every link of the extension module: a symbol that leaks out (a template instantiation
# from a standard header, say) could bind to another extension's copy at load time.
foreach(required NM LIBRARY EXPECTED)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "check-exports: ${required} is not set")
  endif()
endforeach()

if(NOT DEFINED FORMAT)
  set(FORMAT elf)
endif()

if(FORMAT STREQUAL "coff")
  if(NOT OBJDUMP)
    message(FATAL_ERROR "check-exports: OBJDUMP is needed for a Windows DLL")
  endif()
  execute_process(
    COMMAND "${OBJDUMP}" -p "${LIBRARY}"
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "check-exports: ${OBJDUMP} failed on ${LIBRARY} (${status}): ${errors}")
  endif()
  # The table's rows follow its "Ordinal RVA Name" heading, up to the first blank line.
  string(REPLACE "\n" ";" lines "${listing}")
  set(exported "")
  set(in_table FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^ *Ordinal +RVA +Name *$")
      set(in_table TRUE)
    elseif(in_table AND line MATCHES "^ *[0-9]+ +0x[0-9a-fA-F]+ +(.+)$")
      list(APPEND exported "${CMAKE_MATCH_1}")
    elseif(in_table)
      set(in_table FALSE)
    endif()
  endforeach()
  list(LENGTH exported count)
  if(NOT count EQUAL 1 OR NOT exported STREQUAL EXPECTED)
    list(JOIN exported "\n  " shown)
    message(FATAL_ERROR
      "check-exports: ${LIBRARY} must export exactly one function, ${EXPECTED}; it exports ${count} "
      "symbol(s):\n  ${shown}")
  endif()
  return()
elseif(FORMAT STREQUAL "macho")
  set(listing_option -g)
  set(EXPECTED "_${EXPECTED}")
  # The linker's own symbols for the image header, which every Mach-O image defines and no other
  # image can bind to by mistake (Zig's linker lists them as external; Apple's hides them).
  set(linker_symbols ___dso_handle __mh_dylib_header __mh_bundle_header)
elseif(FORMAT STREQUAL "elf")
  set(listing_option -D)
else()
  message(FATAL_ERROR "check-exports: FORMAT must be elf, macho or coff, not '${FORMAT}'")
endif()

execute_process(
  COMMAND "${NM}" ${listing_option} --defined-only "${LIBRARY}"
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
    set(type "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    if(name IN_LIST linker_symbols)
      continue()
    endif()
    if(DEFINED TOLERATED AND NOT TOLERATED STREQUAL "" AND name MATCHES "${TOLERATED}")
      message(STATUS "check-exports: tolerated export ${name}")
      continue()
    endif()
    list(APPEND exported "${name} (${type})")
    if(name STREQUAL EXPECTED AND type STREQUAL "T")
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
