# Fails unless every object file (or static library) in OBJECTS (separated by '|') is safe to
# link into a program that runs on the target's baseline processors:
#   - it defines no weak or unique symbols: an inline function or template instantiation
#     compiled for a wider instruction set could otherwise be the copy the linker keeps for
#     callers everywhere, and crash a processor without that set (skipped with
#     -DWEAK_SYMBOLS=OFF, for code compiled for the baseline itself);
#   - it contains no fused multiply-add instruction (x86-64's vfmadd… family, AArch64's fmadd,
#     fmsub, fnmadd, fnmsub, fmla and fmls): every product and sum must round on its own.
#
#   cmake -DNM=<nm> -DOBJDUMP=<objdump> -DOBJECTS=<a.o|b.o> [-DWEAK_SYMBOLS=OFF] -P check_isa_objects.cmake
foreach(required NM OBJDUMP OBJECTS)
  if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
    message(FATAL_ERROR "check_isa_objects: ${required} is not set")
  endif()
endforeach()

if(NOT DEFINED WEAK_SYMBOLS)
  set(WEAK_SYMBOLS ON)
endif()

string(REPLACE "|" ";" objects "${OBJECTS}")
set(problems "")
foreach(object IN LISTS objects)
  if(WEAK_SYMBOLS)
    execute_process(COMMAND "${NM}" -C "${object}" OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "check_isa_objects: ${NM} failed on ${object} (${status}): ${errors}")
    endif()
    string(REPLACE "\n" ";" lines "${listing}")
    foreach(line IN LISTS lines)
      # "<address> <type> <name>" or, for undefined symbols, "<spaces> <type> <name>". V and W are
      # weak objects and functions (v and w undefined ones), u a unique global.
      if(line MATCHES "^[0-9a-fA-F ]* ([VvWwu]) (.+)$")
        list(APPEND problems "${object}: weak symbol ${CMAKE_MATCH_2} (${CMAKE_MATCH_1})")
      endif()
    endforeach()
  endif()

  execute_process(COMMAND "${OBJDUMP}" -d --no-show-raw-insn "${object}" OUTPUT_VARIABLE code ERROR_VARIABLE errors
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "check_isa_objects: ${OBJDUMP} failed on ${object} (${status}): ${errors}")
  endif()
  string(REGEX MATCHALL "[\t ](v?f(n)?m(add|sub|addsub|subadd)[0-9a-z]*|fml[as])[.\t ]" fused "${code}")
  list(LENGTH fused fused_count)
  if(fused_count GREATER 0)
    list(GET fused 0 example)
    string(STRIP "${example}" example)
    list(APPEND problems "${object}: ${fused_count} fused multiply-add instruction(s), e.g. ${example}")
  endif()
endforeach()

if(problems)
  list(JOIN problems "\n  " shown)
  message(FATAL_ERROR "check_isa_objects:\n  ${shown}")
endif()
list(LENGTH objects object_count)
message(STATUS "check_isa_objects: ${object_count} object(s) clean")
