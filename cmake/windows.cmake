# The Windows target: the MinGW-w64 cross build (tested under Wine) or MSVC
# with the vcpkg hidapi port.
if(NOT HALCY_PLATFORM STREQUAL "win")
  return()
endif()

# Resources (the event log's message table) and the message compiler that
# makes them: MinGW's windmc (binutils-mingw-w64), or MSVC's mc.
enable_language(RC)
find_program(HALCY_MESSAGE_COMPILER NAMES ${HALCY_MINGW_TRIPLET}-windmc windmc mc REQUIRED)

# Windows 7 API level; NOMINMAX keeps <windows.h> off std::min and std::max.
add_compile_definitions(_WIN32_WINNT=0x0601 NOMINMAX)

add_library(hidapi-headers INTERFACE)
# The HID library that the service binds at load time (hidapi.dll). The
# production programs link this; the tests link hidsim statically.
add_library(halcy-hidapi INTERFACE)

if(MINGW)
  # hidapi.h is plain C and the same on every platform: the Debian package's
  # copy serves the cross build.
  set(HALCY_HIDAPI_INCLUDE_DIR /usr/include/hidapi CACHE PATH "Directory that holds hidapi.h")
  if(NOT EXISTS ${HALCY_HIDAPI_INCLUDE_DIR}/hidapi.h)
    message(FATAL_ERROR "hidapi.h not found in ${HALCY_HIDAPI_INCLUDE_DIR} (libhidapi-dev)")
  endif()
  target_include_directories(hidapi-headers SYSTEM INTERFACE ${HALCY_HIDAPI_INCLUDE_DIR})

  # libgcc, libstdc++ and winpthread go into each binary; msvcrt.dll, the C
  # run time, stays a DLL for the programs and hidapi.dll alike, so errno set
  # inside hidapi.dll is the program's errno.
  add_link_options(-static)

  # hidsim's DLL is named hidapi.dll; its import library binds that name, so
  # the official hidapi.dll works in its place.
  target_link_libraries(halcy-hidapi INTERFACE hidsim-shared)
elseif(MSVC)
  # /MD: one C run time DLL shared with hidapi.dll.
  set(CMAKE_MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>DLL")
  find_package(hidapi CONFIG REQUIRED)
  get_target_property(hidapi_include_dirs hidapi::hidapi INTERFACE_INCLUDE_DIRECTORIES)
  target_include_directories(hidapi-headers INTERFACE ${hidapi_include_dirs})
  target_link_libraries(halcy-hidapi INTERFACE hidapi::hidapi)
endif()

if(HALCY_BUILD_TESTS AND CMAKE_CROSSCOMPILING)
  # No GoogleTest for the target is installed: build it from the Debian
  # sources with the cross compiler and let find_package(GTest) find these.
  set(HALCY_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${HALCY_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest
                   EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
  set(gtest_config_dir ${CMAKE_BINARY_DIR}/gtest-config)
  file(WRITE ${gtest_config_dir}/GTestConfig.cmake
       "# The GTest:: targets are built in this tree (cmake/windows.cmake).\n")
  set(GTest_DIR ${gtest_config_dir} CACHE PATH "" FORCE)

  # Test programs cannot run at build time; list their tests when ctest runs
  # them under Wine.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()
