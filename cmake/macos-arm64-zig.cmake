# Cross-compiles for macOS 11+ on Apple silicon from Linux with Zig's clang,
# macOS libc headers and libc++ (used by scripts/build-macos). Configure with
# -DRELAYDECK_ZIG=/path/to/zig; nothing of Apple's SDK is needed.
# CMAKE_OSX_DEPLOYMENT_TARGET (11.0 unless given) is the macOS the program
# claims; scripts/build-macos raises it to what the embedded frpc needs.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_OSX_ARCHITECTURES arm64 CACHE STRING "")
set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0 CACHE STRING "")
# No SDK: Zig brings the headers and libraries, and xcrun does not exist here.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")

# try_compile projects read the toolchain file again without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RELAYDECK_ZIG CMAKE_OSX_DEPLOYMENT_TARGET)
if(NOT RELAYDECK_ZIG)
  set(RELAYDECK_ZIG "$ENV{RELAYDECK_ZIG}")
endif()
if(NOT RELAYDECK_ZIG OR NOT EXISTS "${RELAYDECK_ZIG}")
  message(FATAL_ERROR "set RELAYDECK_ZIG to the zig executable (scripts/build-macos does)")
endif()

# CMake wants one program per tool, zig is one program with subcommands: a
# wrapper per tool, next to zig so that every build tree shares them.
get_filename_component(_relaydeck_zig_dir "${RELAYDECK_ZIG}" DIRECTORY)
if(NOT CMAKE_OSX_DEPLOYMENT_TARGET)
  set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0)
endif()
# One set of wrappers per target version: build trees for two floors share the Zig.
set(_relaydeck_tools "${_relaydeck_zig_dir}/relaydeck-tools-${CMAKE_OSX_DEPLOYMENT_TARGET}")
foreach(_tool cc c++ ar ranlib)
  set(_target "")
  if(_tool STREQUAL "cc" OR _tool STREQUAL "c++")
    set(_target " -target aarch64-macos.${CMAKE_OSX_DEPLOYMENT_TARGET}")
  endif()
  # Zig's cache (libc++ built for the target) stays beside the toolchain.
  file(CONFIGURE OUTPUT "${_relaydeck_tools}/${_tool}" CONTENT
"#!/bin/sh
ZIG_GLOBAL_CACHE_DIR=\"\${ZIG_GLOBAL_CACHE_DIR:-${_relaydeck_zig_dir}/cache}\" exec \"${RELAYDECK_ZIG}\" ${_tool}${_target} \"$@\"
" @ONLY)
  file(CHMOD "${_relaydeck_tools}/${_tool}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

set(CMAKE_C_COMPILER "${_relaydeck_tools}/cc")
set(CMAKE_CXX_COMPILER "${_relaydeck_tools}/c++")
set(CMAKE_AR "${_relaydeck_tools}/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${_relaydeck_tools}/ranlib" CACHE FILEPATH "")

# libcurl's headers (never its library) come from the host: Debian keeps them
# in the multiarch directory.
list(APPEND CMAKE_INCLUDE_PATH /usr/include/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu)
