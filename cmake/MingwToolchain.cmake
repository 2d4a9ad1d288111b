# What the two Windows toolchain files share: Debian's mingw-w64 compilers
# for KELVARO_MINGW_TARGET (i686-w64-mingw32 or x86_64-w64-mingw32), the
# runtime linked in statically, and wine as the emulator that runs the
# cross-built tests.
#
# The -posix flavour of the compilers: its libstdc++ has std::mutex and
# std::thread (over winpthread), which the win32-thread flavour lacks.
# -static links libgcc, libstdc++ and winpthread into every DLL and
# program, so a Windows machine needs only its own system DLLs (and the
# C runtime msvcrt.dll, which every Windows has) to load the driver.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${KELVARO_MINGW_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KELVARO_MINGW_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${KELVARO_MINGW_TARGET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KELVARO_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# CTest (and GoogleTest's test discovery) run the programs through wine, in
# a wine prefix of the build's own, by way of cmake/wine-run.sh.
find_program(KELVARO_WINE wine)
if(KELVARO_WINE)
  set(KELVARO_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix")
  set(CMAKE_CROSSCOMPILING_EMULATOR /bin/sh ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${KELVARO_WINE_PREFIX})
endif()
