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
