# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 toolchain
# (g++-mingw-w64-x86-64-posix, binutils-mingw-w64-x86-64, mingw-w64-x86-64-dev).
# The posix thread model: GCC 12's win32 model has no std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KELVARIN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KELVARIN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KELVARIN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KELVARIN_MINGW_TRIPLE}-windres)

# Libraries and headers come from the MinGW sysroot only, never from the
# build machine's /usr; programs (node, the generators) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KELVARIN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config must not hand out the build machine's libraries either.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${KELVARIN_MINGW_TRIPLE}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# nlohmann-json is header-only and architecture-free: use Debian's copy
# through a package config that exposes nothing else of /usr/include.
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-w64/nlohmann_json CACHE PATH "" FORCE)

# One self-contained executable: no libstdc++/libgcc/winpthread DLLs to ship.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Static zlib too (Debian's libz-mingw-w64-dev ships both).
set(ZLIB_USE_STATIC_LIBS ON)
