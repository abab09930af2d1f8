# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix threads).
#
# Libraries are looked up only in MinGW's own sysroot and in the prefix of
# cross-built dependencies that tools/build-windows.sh makes, named by
# MARKFERRY_WINDOWS_DEPS (a cache variable, or the environment variable of the
# same name). Only static archives are accepted, pkg-config answers with the
# flags of static linking, and programs link everything statically, the C and
# C++ runtimes and winpthread included: the result needs no DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MARKFERRY_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MARKFERRY_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MARKFERRY_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MARKFERRY_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${MARKFERRY_MINGW_TRIPLE}-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${MARKFERRY_MINGW_TRIPLE}-ranlib CACHE FILEPATH "Archive indexer")

if(NOT MARKFERRY_WINDOWS_DEPS AND DEFINED ENV{MARKFERRY_WINDOWS_DEPS})
  set(MARKFERRY_WINDOWS_DEPS "$ENV{MARKFERRY_WINDOWS_DEPS}" CACHE PATH "Prefix of the cross-built dependencies" FORCE)
endif()
if(NOT MARKFERRY_WINDOWS_DEPS)
  message(FATAL_ERROR "MARKFERRY_WINDOWS_DEPS names no prefix of Windows dependencies; tools/build-windows.sh builds them")
endif()
# try_compile projects read this file again and need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MARKFERRY_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${MARKFERRY_MINGW_TRIPLE} "${MARKFERRY_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_PREFIX_PATH "${MARKFERRY_WINDOWS_DEPS}")

# MinGW ships import libraries (libz.dll.a) beside some archives; never take them.
set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_DIR}/mingw-w64-static.cmake")
set(OPENSSL_USE_STATIC_LIBS TRUE)

# pkg-config sees the dependencies' .pc files and nothing of the build machine.
set(ENV{PKG_CONFIG_LIBDIR} "${MARKFERRY_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
