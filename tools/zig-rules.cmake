# Read after CMake's platform rules when tools/zig.cmake cross compiles for
# macOS: a module is linked as a shared library there (see zig.cmake).
set(CMAKE_SHARED_MODULE_CREATE_C_FLAGS "-shared")
set(CMAKE_SHARED_MODULE_CREATE_CXX_FLAGS "-shared")
