# The Windows adapters behind the core's OS seams.
if(NOT WIN32)
  return()
endif()
target_sources(halcy-core PRIVATE
  protocol/pipe_server_win.cpp
  registry/hot_plug_watcher_win.cpp
)
target_link_libraries(halcy-core PUBLIC advapi32 user32)
