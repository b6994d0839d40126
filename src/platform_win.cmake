# Windows: what the adapters beside the seam headers need from the system.
# (protocol/pipe_server.cmake and service/CMakeLists.txt pick the adapters.)
if(NOT WIN32)
  return()
endif()
target_link_libraries(halcy-core PUBLIC advapi32 user32)
