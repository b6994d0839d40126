# The one place a platform is chosen. Every seam header has one adapter per
# platform beside it, named <seam>_<platform>.cpp.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(HALCY_PLATFORM linux)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(HALCY_PLATFORM win)
else()
  message(FATAL_ERROR "Unsupported platform '${CMAKE_SYSTEM_NAME}': the service has adapters for "
                      "Linux and Windows only (see ARCHITECTURE.md on adding a platform)")
endif()

# Adds <seam>_<platform>.cpp of each seam, from the calling folder, to
# `target`; a missing adapter stops the configure here, not at link time.
function(halcy_platform_sources target)
  foreach(seam IN LISTS ARGN)
    set(file ${CMAKE_CURRENT_SOURCE_DIR}/${seam}_${HALCY_PLATFORM}.cpp)
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "${target}: no ${HALCY_PLATFORM} adapter for '${seam}' (${file})")
    endif()
    target_sources(${target} PRIVATE ${file})
  endforeach()
endfunction()

# The core's layers, lowest first (ARCHITECTURE.md).
set(HALCY_LAYERS wire firmware devices models registry serving service helper)

# Stops the configure when a source under `folder` includes from a layer not
# among the allowed ones: a layer may use itself and the layers below it.
function(halcy_check_includes folder)
  set(allowed ${ARGN})
  file(GLOB_RECURSE sources ${folder}/*.h ${folder}/*.cpp)
  foreach(source IN LISTS sources)
    file(STRINGS ${source} lines REGEX "^#include \"[a-z_]+/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" included "${line}")
      if(included IN_LIST HALCY_LAYERS AND NOT included IN_LIST allowed)
        message(FATAL_ERROR "${source} includes from the layer '${included}', which is not "
                            "below it: ${line}")
      endif()
    endforeach()
  endforeach()
endfunction()
