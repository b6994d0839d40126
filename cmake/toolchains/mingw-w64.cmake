# Cross build for 64-bit Windows with MinGW-w64. The posix thread model is the
# one whose libstdc++ has std::thread and std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HALCY_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HALCY_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HALCY_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${HALCY_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${HALCY_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine (ctest, and test discovery at test time).
find_program(HALCY_WINE NAMES wine wine64)
if(HALCY_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HALCY_WINE})
endif()
