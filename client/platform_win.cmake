# Windows: the client's named-pipe transport.
if(NOT WIN32)
  return()
endif()
target_sources(halcy-client PRIVATE halcy_client_win.cpp)
target_compile_options(halcy-client PRIVATE
  "SHELL:-include ${CMAKE_CURRENT_SOURCE_DIR}/posix_compat_win.h")
