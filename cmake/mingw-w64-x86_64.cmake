# Cross-compiling for Windows x86-64 with Debian's mingw-w64.
# Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#            -DQV_WINDOWS_DEPS=<cache>/prefix ...
# where the prefix is what scripts/build-windows-deps installed.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

# The -posix variants: the -win32 ones have no std::thread or std::mutex.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(QV_MINGW_SYSROOT /usr/x86_64-w64-mingw32)

# The dependency prefix may come from the command line or the environment;
# try_compile projects inherit it through the variable below.
if(NOT DEFINED QV_WINDOWS_DEPS AND DEFINED ENV{QV_WINDOWS_DEPS})
  set(QV_WINDOWS_DEPS "$ENV{QV_WINDOWS_DEPS}")
endif()
set(QV_WINDOWS_DEPS "${QV_WINDOWS_DEPS}" CACHE PATH
    "Prefix holding the static Windows builds of zlib, nghttp2 and libcurl")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QV_WINDOWS_DEPS)

# The prefix comes first: its libz.a is then found before the sysroot's
# libz.dll.a import library.
set(CMAKE_FIND_ROOT_PATH ${QV_MINGW_SYSROOT})
if(QV_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${QV_WINDOWS_DEPS}")
endif()

# Tools run on the build machine; libraries, headers and CMake packages
# come only from the roots above, never from the host's /usr.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config would otherwise report the host's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${QV_MINGW_SYSROOT}/lib/pkgconfig")
if(QV_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${QV_WINDOWS_DEPS}/lib/pkgconfig:$ENV{PKG_CONFIG_LIBDIR}")
endif()
set(ENV{PKG_CONFIG_PATH} "")
