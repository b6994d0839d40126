# Windows: the client's named-pipe transport.
if(NOT WIN32)
  return()
endif()
target_sources(halcy-client PRIVATE halcy_client_win.cpp)
