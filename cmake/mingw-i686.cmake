# Cross-build for 32-bit Windows with MinGW-w64; the tests run through Wine.
#
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
#   cmake --build build/windows -j
#   ctest --test-dir build/windows        (needs a Wine prefix: see scripts/test-windows.sh)
#
# The posix thread model is the one whose libstdc++ has std::mutex and std::thread, which
# GoogleTest needs. Everything is linked statically, so the DLL and the test programs import
# only the system's own DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(VARNO_MINGW_PREFIX i686-w64-mingw32 CACHE STRING "Target triplet of the MinGW-w64 tools")
set(CMAKE_C_COMPILER ${VARNO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VARNO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VARNO_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${VARNO_MINGW_PREFIX}-objdump CACHE FILEPATH "objdump that reads PE images")

set(CMAKE_FIND_ROOT_PATH /usr/${VARNO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# CTest and GoogleTest's test discovery start the programs through Wine.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(VARNO_WINE NAMES wine)
  if(VARNO_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VARNO_WINE})
  endif()
endif()
