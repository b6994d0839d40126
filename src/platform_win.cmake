# Windows: what the adapters beside the seam headers need from the system.
# (protocol/pipe_server.cmake and service/CMakeLists.txt pick the adapters.)
if(NOT WIN32)
  return()
endif()
target_link_libraries(halcy-core PUBLIC advapi32 user32)

# The service host's adapters call the service manager, the event log and the
# shell's command-line parser.
if(TARGET halcy-service)
  target_link_libraries(halcy-service PUBLIC advapi32 shell32)
endif()
# The service binds the HID library at load time: hidapi.dll.
if(TARGET Halcy_Tovi-Service)
  target_link_libraries(Halcy_Tovi-Service PRIVATE halcy-hidapi shell32)
endif()
# Windows names DLLs without a prefix: the helper imports Halcy_User_Services.dll.
if(TARGET Halcy_User_Services)
  set_target_properties(Halcy_User_Services PROPERTIES PREFIX "")
endif()
