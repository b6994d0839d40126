# The pipe server and the hot-plug watcher: shared logic, then one adapter per
# platform beside each interface.
target_sources(halcy-core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../registry/hot_plug_watcher.cpp)

if(WIN32)
  foreach(adapter protocol/pipe_server_win.cpp protocol/pipe_server_endpoint_win.cpp
                  registry/hot_plug_watcher_win.cpp)
    if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/../${adapter})
      target_sources(halcy-core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../${adapter})
    endif()
  endforeach()
else()
  pkg_check_modules(LIBUDEV REQUIRED IMPORTED_TARGET libudev)
  target_sources(halcy-core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/pipe_server_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pipe_server_endpoint_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../registry/hot_plug_watcher_linux.cpp)
  target_link_libraries(halcy-core PUBLIC PkgConfig::LIBUDEV)
endif()
