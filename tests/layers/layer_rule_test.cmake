# cmake -DHALCY_SOURCE_DIR=<root> -DWORK_DIR=<scratch> -P layer_rule_test.cmake
#
# The check every build runs (cmake/check_layer.cmake), over the real tree and
# over small trees of one source each. Faults are matched with the white space
# taken out, so the wrapping of CMake's messages (which depends on the length
# of the paths in them) cannot change the verdict.
cmake_minimum_required(VERSION 3.25)
include(${HALCY_SOURCE_DIR}/cmake/layers.cmake)

set(failures "")
function(run_check root layer result_var error_var)
  execute_process(COMMAND ${CMAKE_COMMAND} -DHALCY_SOURCE_DIR=${root} -DHALCY_LAYER=${layer}
                          -P ${HALCY_SOURCE_DIR}/cmake/check_layer.cmake
                  RESULT_VARIABLE result ERROR_VARIABLE error OUTPUT_QUIET)
  string(REGEX REPLACE "[ \t\r\n]+" "" error "${error}")
  set(${result_var} ${result} PARENT_SCOPE)
  set(${error_var} "${error}" PARENT_SCOPE)
endfunction()

foreach(layer IN LISTS HALCY_LAYERS)
  if(HALCY_LAYER_${layer}_ALLOWED)
    run_check(${HALCY_SOURCE_DIR} ${layer} result error)
    if(NOT result EQUAL 0)
      string(APPEND failures "the tree's own layer '${layer}' fails: ${error}\n")
    endif()
  endif()
endforeach()

# layer | source, relative to the root | its text | the layer named as a fault, or "ok"
set(cases
    "devices|src/devices/driver.cpp|#include \"wire/wire_format.h\"\n#include <vector>\n#include \"driver_tables.h\"\n|ok"
    "devices|src/devices/driver.cpp|#include <registry/device_registry.h>\n|registry"
    "devices|src/devices/driver.h|#  include \"serving/request_handler.h\"\n|serving"
    "devices|src/devices/alto/alto.cpp|  #include \"lighting/lighting_memory.h\"\n|lighting"
    "devices|src/devices/alto/alto.cpp|// #include \"serving/request_handler.h\"\n|ok"
    "helper|src/helper/helper.cpp|#include \"service/text.h\"\n|service"
    "service|src/service/host.cpp|#include \"helper/user_services.h\"\n|helper"
    "client|client/client.cpp|#include \"firmware/intel_hex.h\"\n#include \"halcy/client.h\"\n|ok"
    "client|client/client.cpp|#include \"devices/hc_device.h\"\n|devices"
    "serving|src/serving/routes.cpp|#include \"halcy/client.h\"\n|client"
    "openrgb|openrgb/hub.cpp|#include \"halcy/client.h\"\n#include \"wire/wire_format.h\"\n|ok"
    "openrgb|openrgb/hub.cpp|#include \"registry/device_registry.h\"\n|registry"
    "wire|src/wire/message.cpp|#include <hidsim.h>\n|sim")

set(n 0)
foreach(case IN LISTS cases)
  math(EXPR n "${n} + 1")
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 layer)
  list(GET fields 1 source)
  list(GET fields 2 text)
  list(GET fields 3 expected)
  set(root ${WORK_DIR}/case${n})
  file(REMOVE_RECURSE ${root})
  # The headers outside src/ that the sources name, so that they resolve.
  file(WRITE ${root}/client/halcy/client.h "")
  file(WRITE ${root}/sim/hidsim.h "")
  file(WRITE ${root}/src/devices/driver_tables.h "")
  file(WRITE ${root}/${source} "${text}")
  run_check(${root} ${layer} result error)
  if(expected STREQUAL "ok")
    if(NOT result EQUAL 0)
      string(APPEND failures "case ${n} (${source}) was refused: ${error}\n")
    endif()
  elseif(result EQUAL 0 OR NOT error MATCHES "\\(layer'${expected}'\\)")
    string(APPEND failures "case ${n} (${source}) was not refused for '${expected}': ${error}\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "layer rule holds")
