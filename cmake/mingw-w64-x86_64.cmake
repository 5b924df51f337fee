# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix threads, for std::thread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)
set(CMAKE_AR ${MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and headers only from the MinGW sysroot and the prefixes named in CMAKE_PREFIX_PATH;
# programs (moc, pkg-config) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# CMAKE_PREFIX_PATH entries are absolute host paths: let them through the find root.
list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_PREFIX_PATH})

# By default the C and C++ runtimes (and winpthread) go into each program, so that a test
# program runs alone under Wine. Qt's DLLs and the program that uses them share the runtime DLLs
# instead (PICORI_STATIC_RUNTIME=OFF): one C++ runtime across every module.
if(NOT DEFINED PICORI_STATIC_RUNTIME OR PICORI_STATIC_RUNTIME)
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
endif()

# The libraries are static: pkg-config must list what they in turn need.
set(PKG_CONFIG_ARGN --static)
# pkg-config looks only into the prefixes, never at the build machine's own .pc files.
set(_pc_dirs /usr/${MINGW_TRIPLET}/lib/pkgconfig)
foreach(_p IN LISTS CMAKE_PREFIX_PATH)
  list(APPEND _pc_dirs ${_p}/lib/pkgconfig ${_p}/share/pkgconfig)
endforeach()
string(REPLACE ";" ":" _pc_dirs "${_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
