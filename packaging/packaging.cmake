# The Debian package: `cmake --build --preset default --target package` writes
# halcy-tovi_<version>_<arch>.deb into the build directory. Included last from
# the top-level CMakeLists.txt, so that every program it ships is defined.
if(NOT HALCY_PLATFORM STREQUAL "linux")
  return()
endif()

set(HALCY_PACKAGE_MAINTAINER "Halcy Tovi maintainers <maintainers@halcy.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

# The package installs under /usr; the unit names the program by that path.
set(halcy_package_prefix /usr)
set(halcy_package_dir ${CMAKE_BINARY_DIR}/packaging)

# The unit, the udev rule and the sysusers file, from the functions and
# settings that -install writes them with.
add_executable(halcy-system-files ${CMAKE_CURRENT_LIST_DIR}/system_files.cpp)
target_link_libraries(halcy-system-files PRIVATE halcy-service halcy-warnings)
set(halcy_system_files
  ${halcy_package_dir}/halcy_tovi-service.service
  ${halcy_package_dir}/60-halcy.rules
  ${halcy_package_dir}/halcy.conf)
add_custom_command(
  OUTPUT ${halcy_system_files}
  COMMAND halcy-system-files ${halcy_package_dir} ${halcy_package_prefix}/sbin/Halcy_Tovi-Service
  DEPENDS halcy-system-files
  COMMENT "Writing the unit, the udev rule and the sysusers file of the package"
  VERBATIM)

# Man pages and the changelog go in gzip -9n, as Debian wants them.
set(halcy_compressed)
foreach(file halcyctl.1 halcy-openrgb.1 Halcy_Tovi-Service.8 changelog)
  set(output ${halcy_package_dir}/${file}.gz)
  add_custom_command(
    OUTPUT ${output}
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${CMAKE_CURRENT_LIST_DIR}/${file} ${output}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${file}
    VERBATIM)
  list(APPEND halcy_compressed ${output})
endforeach()
add_custom_target(halcy-package-files ALL DEPENDS ${halcy_system_files} ${halcy_compressed})

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(halcy_packaged_programs Halcy_Tovi-Service halcyctl)
# The units the maintainer scripts enable, start, stop and purge.
set(HALCY_PACKAGE_UNITS halcy_tovi-service.service)
install(TARGETS Halcy_Tovi-Service RUNTIME DESTINATION sbin)
install(TARGETS halcyctl RUNTIME DESTINATION bin)
install(FILES ${halcy_package_dir}/halcy_tovi-service.service DESTINATION lib/systemd/system)
# The OpenRGB SDK server and its unit, once its folder builds them.
if(TARGET halcy-openrgb)
  list(APPEND halcy_packaged_programs halcy-openrgb)
  install(TARGETS halcy-openrgb RUNTIME DESTINATION bin)
  install(FILES ${halcy_package_dir}/halcy-openrgb.1.gz DESTINATION share/man/man1)
  set(openrgb_unit ${PROJECT_SOURCE_DIR}/openrgb/halcy-openrgb.service)
  if(EXISTS ${openrgb_unit})
    install(FILES ${openrgb_unit} DESTINATION lib/systemd/system)
    string(APPEND HALCY_PACKAGE_UNITS " halcy-openrgb.service")
  endif()
endif()
# Relocations read-only before the programs run, as Debian builds them.
foreach(program IN LISTS halcy_packaged_programs)
  target_link_options(${program} PRIVATE -Wl,-z,relro,-z,now)
endforeach()
install(FILES ${halcy_package_dir}/60-halcy.rules DESTINATION lib/udev/rules.d)
install(FILES ${halcy_package_dir}/halcy.conf DESTINATION lib/sysusers.d)
install(FILES ${halcy_package_dir}/halcyctl.1.gz DESTINATION share/man/man1)
install(FILES ${halcy_package_dir}/Halcy_Tovi-Service.8.gz DESTINATION share/man/man8)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${halcy_package_dir}/changelog.gz
        DESTINATION share/doc/halcy-tovi)

include(${CMAKE_CURRENT_LIST_DIR}/sdk.cmake)

set(CPACK_GENERATOR DEB)
# Only the service's own files; the client library has packages of its own.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
set(CPACK_PACKAGE_NAME halcy-tovi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${halcy_package_prefix})
set(CPACK_PACKAGE_CONTACT ${HALCY_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "lighting service for the ${HALCY_MODEL_TITLES} keyboards")
set(CPACK_PACKAGE_DESCRIPTION
    "The background service of the Halcy lighting suite. It finds the keyboards\n"
    "of its model list (${HALCY_MODEL_TITLES}) among the hidraw devices,\n"
    "follows hot-plug, and serves desktop applications over a local socket:\n"
    "keyboards and firmware versions, per-key colours and effects, lighting\n"
    "tables, firmware updates.\n"
    "\n"
    "Includes halcyctl, the command-line client, the systemd unit, the udev rule\n"
    "and the account of the service.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from dpkg-shlibdeps; sysusers is what the postinst runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd | systemd-sysusers")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA)
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${script}.in ${halcy_package_dir}/${script} @ONLY)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${halcy_package_dir}/${script})
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_checks.cmake)
set(CPACK_HALCY_CHANGELOG ${CMAKE_CURRENT_LIST_DIR}/changelog)
include(CPack)
