# A CMake toolchain file for cross compiling the module with zig's C and C++
# compiler (the ziglang package), as the crosslink session does. From the
# environment, so that every check's own configure sees them too:
# NORVANE_ZIG_TARGET, zig's name of the target (x86_64-linux-musl,
# aarch64-macos, ...), and NORVANE_ZIG_WRAPPERS, a directory holding `cc`
# and `c++`, each running zig's compiler for that target.
set(target "$ENV{NORVANE_ZIG_TARGET}")
if(target STREQUAL "" OR "$ENV{NORVANE_ZIG_WRAPPERS}" STREQUAL "")
    message(FATAL_ERROR "tools/zig.cmake needs NORVANE_ZIG_TARGET and NORVANE_ZIG_WRAPPERS")
endif()
if(target MATCHES "-macos")
    set(CMAKE_SYSTEM_NAME Darwin)
    # zig's driver (0.17) has no -bundle, which CMake links a Darwin module
    # with: it links an executable instead (undefined _main) and, with
    # -undefined dynamic_lookup, crashes. The module is linked as a dylib,
    # which the host's dlopen takes alike.
    set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_DIR}/zig-rules.cmake")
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
