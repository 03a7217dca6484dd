# A CMake toolchain file for cross compiling the module with zig's C and C++
# compiler (the ziglang package), as the crosslink session does. From the
# environment, so that every check's own configure sees them too:
# NORVANE_ZIG_TARGET, zig's name of the target (x86_64-linux-musl,
# aarch64-macos, ...), and NORVANE_ZIG_WRAPPERS, a directory holding `cc`,
# `c++`, `ar` and `ranlib` for that target.
#
# For Linux the wrappers run zig alone: zig links ELF with the LLD it
# carries. For macOS they compile with zig (its clang, its macOS and libc++
# headers) and link with Debian's clang driving Debian's ld64.lld: zig's own
# Mach-O linker takes GNU-only options (-z now, --as-needed) without a word
# and has no -bundle, where ld64.lld refuses the first as Apple's ld64 does
# and links the bundle that CMake's Darwin rules ask for (-bundle, and
# FindPython's -undefined dynamic_lookup).
set(target "$ENV{NORVANE_ZIG_TARGET}")
if(target STREQUAL "" OR "$ENV{NORVANE_ZIG_WRAPPERS}" STREQUAL "")
    message(FATAL_ERROR "tools/zig.cmake needs NORVANE_ZIG_TARGET and NORVANE_ZIG_WRAPPERS")
endif()
if(target MATCHES "-macos")
    set(CMAKE_SYSTEM_NAME Darwin)
    # The oldest macOS that CPython's arm64 builds run on; CMake passes it to
    # the compile and the link alike (-mmacosx-version-min).
    set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0 CACHE STRING "")
elseif(target MATCHES "-linux")
    set(CMAKE_SYSTEM_NAME Linux)
else()
    message(FATAL_ERROR "tools/zig.cmake knows no system of ${target}")
endif()
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${target}")
set(CMAKE_C_COMPILER "$ENV{NORVANE_ZIG_WRAPPERS}/cc")
set(CMAKE_CXX_COMPILER "$ENV{NORVANE_ZIG_WRAPPERS}/c++")
# The host's programs (the interpreter that FindPython asks for the headers'
# directory), the target's nothing else: zig brings its C library.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# zig's archiver, whose LLVM reads the compiler's bitcode (the check of
# link-time optimization archives it).
foreach(lang C CXX)
    set(CMAKE_${lang}_COMPILER_AR "$ENV{NORVANE_ZIG_WRAPPERS}/ar")
    set(CMAKE_${lang}_COMPILER_RANLIB "$ENV{NORVANE_ZIG_WRAPPERS}/ranlib")
endforeach()
set(CMAKE_AR "$ENV{NORVANE_ZIG_WRAPPERS}/ar")
set(CMAKE_RANLIB "$ENV{NORVANE_ZIG_WRAPPERS}/ranlib")
