# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (packages
# g++-mingw-w64-x86-64-posix, binutils-mingw-w64-x86-64):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
# The posix thread model: GCC 12's win32 model has no std::thread or std::mutex.
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)
set(CMAKE_AR ${MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# MIREVAULT_WINDOWS_DEPS: the prefix of the cross-built libraries
# (scripts/windows-deps), searched before mingw-w64's own root. Passed on to
# CMake's test compiles, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MIREVAULT_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH ${MIREVAULT_WINDOWS_DEPS} /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libstdc++, libgcc and winpthread linked in: the programs run on a bare
# Windows or Wine without the toolchain's DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
# Release programs without their symbol tables (a static Qt's are large).
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
# Static libraries only. CMAKE_FIND_LIBRARY_SUFFIXES cannot be set here (the
# Windows-GNU platform file resets it afterwards), so FindZLIB would take
# mingw-w64's import library, and the program would need zlib1.dll, which
# Wine ships and so hides. FindZLIB's own switch picks libz.a.
set(ZLIB_USE_STATIC_LIBS ON)
