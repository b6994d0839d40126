# Windows: the client's named-pipe transport, and the POSIX call its shared
# sources make (posix_compat_win.h, included ahead of them).
if(NOT WIN32)
  return()
endif()
target_sources(halcy-client PRIVATE halcy_client_win.cpp)
if(MSVC)
  target_compile_options(halcy-client PRIVATE "/FI${CMAKE_CURRENT_SOURCE_DIR}/posix_compat_win.h")
else()
  target_compile_options(halcy-client PRIVATE
    "SHELL:-include ${CMAKE_CURRENT_SOURCE_DIR}/posix_compat_win.h")
endif()
