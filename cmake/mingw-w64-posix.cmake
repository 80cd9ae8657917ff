# Cross-compiling for x86_64 Windows with Debian's MinGW-w64 (posix thread model).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSTEM_VERSION 10.0)

set(_tp x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${_tp}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_tp}-g++-posix)
set(CMAKE_RC_COMPILER  ${_tp}-windres)
set(CMAKE_AR           /usr/bin/${_tp}-ar     CACHE FILEPATH "")
set(CMAKE_RANLIB       /usr/bin/${_tp}-ranlib CACHE FILEPATH "")

# The static dependencies live in one prefix outside the source tree (scripts/setup.sh).
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DEPS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${_tp} ${DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Target programs (CTest, gtest discovery) run through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/wine)
