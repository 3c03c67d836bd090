# Cross-compiles the 32-bit Windows product with Debian's mingw-w64 (posix
# threads, needed for std::thread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

get_filename_component(_updater_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(UPDATER_DEPS_PREFIX "${_updater_root}/build/deps/i686-w64-mingw32" CACHE PATH
    "Cross-built libcurl, libcrypto and nlohmann/json")

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32 "${UPDATER_DEPS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
