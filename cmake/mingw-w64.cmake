# Cross-building for Windows on x86-64 with Debian's mingw-w64 (posix thread model, which
# has std::thread and std::mutex). The libraries come from a prefix of static builds made by
# scripts/windows-deps: TESSERMOOR_DEPS_PREFIX, by default build folder/deps.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_AR ${triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${triple}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT TESSERMOOR_DEPS_PREFIX)
  set(TESSERMOOR_DEPS_PREFIX "${CMAKE_BINARY_DIR}/deps")
endif()
set(TESSERMOOR_DEPS_PREFIX "${TESSERMOOR_DEPS_PREFIX}" CACHE PATH "Prefix of the static Windows libraries")
# try_compile projects see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TESSERMOOR_DEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${triple} "${TESSERMOOR_DEPS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers for the prefix only, never with the host's libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${TESSERMOOR_DEPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Test programs run under wine, in a wine prefix of the build folder's own.
find_program(TESSERMOOR_WINE NAMES wine wine64)
if(TESSERMOOR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR env "WINEPREFIX=${CMAKE_BINARY_DIR}/wine" WINEDEBUG=-all ${TESSERMOOR_WINE})
endif()
