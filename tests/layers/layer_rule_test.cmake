# Run with cmake -P: checks halcy_check_includes on two small folders.
file(REMOVE_RECURSE ${WORK_DIR})
file(WRITE ${WORK_DIR}/below/driver.cpp "#include \"wire/wire_format.h\"\n#include <vector>\n")
file(WRITE ${WORK_DIR}/above/driver.cpp "#include \"wire/wire_format.h\"\n#include \"serving/request_handler.h\"\n")

foreach(case below above)
  file(WRITE ${WORK_DIR}/${case}.cmake
       "cmake_minimum_required(VERSION 3.25)\ninclude(${HALCY_SOURCE_DIR}/cmake/layers.cmake)\n"
       "halcy_check_includes(${WORK_DIR}/${case} wire firmware devices)\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -P ${WORK_DIR}/${case}.cmake
                  RESULT_VARIABLE result ERROR_VARIABLE error)
  set(result_${case} ${result})
  set(error_${case} "${error}")
endforeach()

if(NOT result_below EQUAL 0)
  message(FATAL_ERROR "an include from a lower layer was refused: ${error_below}")
endif()
if(result_above EQUAL 0 OR NOT error_above MATCHES "layer 'serving'")
  message(FATAL_ERROR "an include from a higher layer was let through: ${error_above}")
endif()
message(STATUS "layer rule holds")
