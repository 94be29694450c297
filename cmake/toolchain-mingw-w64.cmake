# Cross build for 64-bit Windows with Debian's MinGW-w64 (the POSIX-threads
# variant, which has std::thread and std::mutex), run under Wine.
#
#   cmake --preset windows    (or -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(GRAZEL_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${GRAZEL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${GRAZEL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${GRAZEL_MINGW_TRIPLET}-windres)
set(CMAKE_OBJDUMP ${GRAZEL_MINGW_TRIPLET}-objdump)

# Libraries, headers and packages come from the MinGW sysroot only, never
# from the build machine's /usr; programs run during the build are the
# build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${GRAZEL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every binary carries its own C++ runtime (libstdc++, libgcc, winpthread),
# so that the plug-in module, like one built by the host's own compiler,
# needs no DLL beside it but the system's (msvcrt.dll among them) and the
# host's.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)

# Programs built here (tests, test discovery, the tool) run under Wine, in a
# prefix of the build folder's own; see wine-run.sh.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
