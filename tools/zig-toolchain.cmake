# Cross builds with Zig's clang from PyPI (the ziglang package), for the wheels of other
# platforms (tools/cross-module) and the Windows test binary run under wine (make test-cross).
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=tools/zig-toolchain.cmake -DQUILT_ZIG=<zig> \
#         -DQUILT_ZIG_TARGET=<zig target, e.g. x86_64-windows-gnu, aarch64-macos.11.0> ...
#
# Zig brings the target's C library headers and import libraries (MinGW-w64 for Windows, Apple's
# for macOS) and links its own libc++ statically, so the results need no C++ runtime of the
# target. The symbol listings come from LLVM's tools, which read every object format.
foreach(setting QUILT_ZIG QUILT_ZIG_TARGET)
  if(NOT ${setting})
    message(FATAL_ERROR "zig-toolchain: ${setting} is not set")
  endif()
endforeach()
# try_compile projects read this file again and must see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILT_ZIG QUILT_ZIG_TARGET)

string(REGEX MATCH "^[^-]+" quilt_target_arch "${QUILT_ZIG_TARGET}")
if(QUILT_ZIG_TARGET MATCHES "-windows")
  set(CMAKE_SYSTEM_NAME Windows)
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
elseif(QUILT_ZIG_TARGET MATCHES "-macos")
  set(CMAKE_SYSTEM_NAME Darwin)
  if(quilt_target_arch STREQUAL "aarch64")
    set(CMAKE_SYSTEM_PROCESSOR arm64)
  else()
    set(CMAKE_SYSTEM_PROCESSOR x86_64)
  endif()
elseif(QUILT_ZIG_TARGET MATCHES "-linux")
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR "${quilt_target_arch}")
else()
  message(FATAL_ERROR "zig-toolchain: no system known for the target '${QUILT_ZIG_TARGET}'")
endif()

# Zig's name for baseline x86-64 (it takes neither -march=x86-64 nor -mtune=generic); given here,
# it replaces CMakeLists.txt's default pair. Other targets keep Zig's baseline for the target.
if(quilt_target_arch STREQUAL "x86_64")
  set(CMAKE_CXX_FLAGS_INIT "-mcpu=x86_64")
  set(CMAKE_C_FLAGS_INIT "-mcpu=x86_64")
endif()

# CMake wants one program per tool; small scripts put the subcommand and target in front.
string(MAKE_C_IDENTIFIER "${QUILT_ZIG_TARGET}" quilt_target_name)
set(quilt_wrappers "${CMAKE_CURRENT_BINARY_DIR}/zig-${quilt_target_name}")
foreach(tool IN ITEMS cc c++ ar ranlib)
  if(tool STREQUAL "cc" OR tool STREQUAL "c++")
    set(command "exec \"${QUILT_ZIG}\" ${tool} -target ${QUILT_ZIG_TARGET} \"$@\"")
  else()
    set(command "exec \"${QUILT_ZIG}\" ${tool} \"$@\"")
  endif()
  file(CONFIGURE OUTPUT "${quilt_wrappers}/${tool}.in" CONTENT "#!/bin/sh\n${command}\n")
  file(COPY_FILE "${quilt_wrappers}/${tool}.in" "${quilt_wrappers}/${tool}" ONLY_IF_DIFFERENT)
  file(CHMOD "${quilt_wrappers}/${tool}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_CXX_COMPILER "${quilt_wrappers}/c++")
set(CMAKE_C_COMPILER "${quilt_wrappers}/cc")  # GoogleTest's project also enables C
set(CMAKE_AR "${quilt_wrappers}/ar" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${quilt_wrappers}/ranlib" CACHE FILEPATH "" FORCE)
find_program(CMAKE_NM NAMES llvm-nm REQUIRED)
find_program(CMAKE_OBJDUMP NAMES llvm-objdump REQUIRED)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
