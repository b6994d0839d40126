# The core's layers, lowest first (ARCHITECTURE.md).
set(HALCY_LAYERS wire firmware devices models lighting registry serving service helper)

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
