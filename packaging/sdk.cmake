# The client library for other applications: what `cmake --install` puts
# where Debian expects it, and the packages libhalcy-client1,
# libhalcy-client-dev and python3-halcy, built from the same tree with
# `cmake --build --preset default --target sdk-packages`. Included from
# packaging.cmake; its install rules are components of their own, so that the
# halcy-tovi package (the Unspecified component) does not take them in.
set(halcy_sdk_dir ${CMAKE_BINARY_DIR}/packaging/sdk)
set(halcy_lib_component libhalcy-client1)
set(halcy_dev_component libhalcy-client-dev)
set(halcy_python_component python3-halcy)
set(halcy_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/HalcyClient)

install(TARGETS halcy-client-c EXPORT HalcyClientTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT ${halcy_lib_component}
    NAMELINK_COMPONENT ${halcy_dev_component})
install(FILES
  ${PROJECT_SOURCE_DIR}/include/halcy/halcy.h
  ${PROJECT_SOURCE_DIR}/include/halcy/halcy.hpp
  ${PROJECT_SOURCE_DIR}/include/halcy/wire.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/halcy COMPONENT ${halcy_dev_component})

# The .pc file names the prefix it is installed under (/usr in the package,
# /usr/local by default), known only when installing.
set(HALCY_PC_PREFIX "@HALCY_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/halcy-client.pc.in ${halcy_sdk_dir}/halcy-client.pc.in
               @ONLY)
install(CODE "
  set(HALCY_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${halcy_sdk_dir}/halcy-client.pc.in\" \"${halcy_sdk_dir}/halcy-client.pc\" @ONLY)
" COMPONENT ${halcy_dev_component})
install(FILES ${halcy_sdk_dir}/halcy-client.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT ${halcy_dev_component})

include(CMakePackageConfigHelpers)
write_basic_package_version_file(${halcy_sdk_dir}/HalcyClientConfigVersion.cmake
  VERSION ${HALCY_CLIENT_VERSION} COMPATIBILITY SameMajorVersion)
install(EXPORT HalcyClientTargets NAMESPACE Halcy:: DESTINATION ${halcy_cmake_dir}
        COMPONENT ${halcy_dev_component})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/HalcyClientConfig.cmake
        ${halcy_sdk_dir}/HalcyClientConfigVersion.cmake
        DESTINATION ${halcy_cmake_dir} COMPONENT ${halcy_dev_component})

# Debian's python3 looks in lib/python3/dist-packages under /usr and /usr/local.
install(FILES ${PROJECT_SOURCE_DIR}/python/halcy/__init__.py
        DESTINATION lib/python3/dist-packages/halcy COMPONENT ${halcy_python_component})

install(FILES ${CMAKE_CURRENT_LIST_DIR}/libhalcy-client1.lintian-overrides
        DESTINATION share/lintian/overrides RENAME ${halcy_lib_component}
        COMPONENT ${halcy_lib_component})
foreach(component ${halcy_lib_component} ${halcy_dev_component} ${halcy_python_component})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${halcy_package_dir}/changelog.gz
          DESTINATION share/doc/${component} COMPONENT ${component})
endforeach()

# The symbols file, from the committed list the ABI test checks the library
# against: every symbol of version 1 is there since 1.0.0.
file(STRINGS ${PROJECT_SOURCE_DIR}/client/halcy-client.abi halcy_abi REGEX "^[^#]")
string(REGEX MATCH "^[0-9]+" halcy_soversion "${HALCY_CLIENT_VERSION}")
set(halcy_symbols "libhalcy-client.so.${halcy_soversion} ${halcy_lib_component} #MINVER#\n")
string(APPEND halcy_symbols "* Build-Depends-Package: ${halcy_dev_component}\n")
foreach(symbol IN LISTS halcy_abi)
  string(REPLACE "@@" "@" symbol "${symbol}")
  if(NOT symbol MATCHES "@")
    set(symbol "${symbol}@${symbol}")  # the version node itself
  endif()
  string(APPEND halcy_symbols " ${symbol} 1.0.0\n")
endforeach()
file(WRITE ${halcy_sdk_dir}/symbols "${halcy_symbols}")
file(WRITE ${halcy_sdk_dir}/triggers "activate-noawait ldconfig\n")
# The trigger runs ldconfig; without scripts of its own, CPack would add
# scripts that call it as well.
foreach(script postinst postrm)
  file(WRITE ${halcy_sdk_dir}/${script} "#!/bin/sh\nset -e\nexit 0\n")
  file(CHMOD ${halcy_sdk_dir}/${script} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

# A second CPack configuration: the halcy-tovi settings with the SDK's
# components as packages of their own.
set(halcy_sdk_cpack_config ${CMAKE_BINARY_DIR}/CPackSdkConfig.cmake)
file(WRITE ${halcy_sdk_cpack_config} "
include(\"${CMAKE_BINARY_DIR}/CPackConfig.cmake\")
set(CPACK_INSTALL_CMAKE_PROJECTS \"${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/\")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${halcy_lib_component} ${halcy_dev_component} ${halcy_python_component})
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_OUTPUT_CONFIG_FILE \"${halcy_sdk_cpack_config}\")
set(CPACK_PACKAGE_DIRECTORY \"${halcy_sdk_dir}/cpack\")
set(CPACK_OUTPUT_FILE_PREFIX \"${halcy_sdk_dir}\")
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
unset(CPACK_PACKAGE_DESCRIPTION)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA \"\")
set(CPACK_DEBIAN_PACKAGE_DEPENDS \"\")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)

set(CPACK_DEBIAN_LIBHALCY-CLIENT1_PACKAGE_NAME ${halcy_lib_component})
set(CPACK_DEBIAN_LIBHALCY-CLIENT1_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBHALCY-CLIENT1_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY \">=\")
set(CPACK_DEBIAN_LIBHALCY-CLIENT1_PACKAGE_CONTROL_EXTRA
    \"${halcy_sdk_dir}/symbols;${halcy_sdk_dir}/triggers;${halcy_sdk_dir}/postinst;${halcy_sdk_dir}/postrm\")
set(CPACK_DEBIAN_LIBHALCY-CLIENT1_DESCRIPTION
    \"client library of the Halcy Tovi keyboard service\\nLets applications list the keyboards that the Halcy Tovi service serves,\\nset their per-key colours and effects, and update the firmware of the\\nmodels that take one, through the service's local socket. A C library\\nwith a stable ABI.\")

set(CPACK_DEBIAN_LIBHALCY-CLIENT-DEV_PACKAGE_NAME ${halcy_dev_component})
set(CPACK_DEBIAN_LIBHALCY-CLIENT-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBHALCY-CLIENT-DEV_PACKAGE_DEPENDS
    \"${halcy_lib_component} (= ${PROJECT_VERSION})\")
set(CPACK_DEBIAN_LIBHALCY-CLIENT-DEV_DESCRIPTION
    \"client library of the Halcy Tovi keyboard service - development files\\nThe C and C++ headers, the pkg-config file (halcy-client) and the CMake\\npackage (find_package(HalcyClient), target Halcy::client) for building\\napplications on libhalcy-client.\")

set(CPACK_DEBIAN_PYTHON3-HALCY_PACKAGE_NAME ${halcy_python_component})
set(CPACK_DEBIAN_PYTHON3-HALCY_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON3-HALCY_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON3-HALCY_PACKAGE_DEPENDS
    \"python3:any, ${halcy_lib_component} (>= ${PROJECT_VERSION})\")
set(CPACK_DEBIAN_PYTHON3-HALCY_DESCRIPTION
    \"Python binding of the Halcy Tovi client library\\nThe module halcy: the keyboards the Halcy Tovi service serves, their\\nlighting and firmware updates, from Python 3, over libhalcy-client.\")
")
add_custom_target(sdk-packages
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${halcy_sdk_cpack_config}
  DEPENDS halcy-client-c halcy-package-files
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Building libhalcy-client1, libhalcy-client-dev and python3-halcy"
  VERBATIM)
