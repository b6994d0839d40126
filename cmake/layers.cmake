# The layers, one folder each, and the layers each may include from: itself
# and those below it (ARCHITECTURE.md). This list is the rule; the check runs
# on every build, before a layer's targets compile.
#
# halcy_layer(NAME FOLDER ALLOWED...): FOLDER is relative to the source root.
set(HALCY_LAYERS "")
macro(halcy_layer name folder)
  list(APPEND HALCY_LAYERS ${name})
  set(HALCY_LAYER_${name}_FOLDER ${folder})
  set(HALCY_LAYER_${name}_ALLOWED ${ARGN})
endmacro()

halcy_layer(wire src/wire wire)
halcy_layer(firmware src/firmware firmware)
halcy_layer(devices src/devices wire firmware devices)
halcy_layer(models src/models wire firmware devices models)
halcy_layer(lighting src/lighting wire firmware devices models lighting)
halcy_layer(registry src/registry wire firmware devices models lighting registry)
halcy_layer(serving src/serving wire firmware devices models lighting registry serving)
halcy_layer(service src/service wire firmware devices models lighting registry serving service)
# The user-services helper stands beside the service host: neither uses the other.
halcy_layer(helper src/helper wire firmware devices models lighting registry serving helper)
# Clients know the wire format and the firmware file, nothing of the service.
halcy_layer(client client wire firmware client)
# The OpenRGB bridge is a client; it still takes the Alto's bank map, a table
# without HID, from the drivers.
halcy_layer(openrgb openrgb wire firmware devices client openrgb)
# The emulator is no layer of the service: nothing above includes it.
halcy_layer(sim sim)

# Adds the check of every layer to each target its folder defines, so that
# `cmake --build --target <any library>` stops at an include that runs up.
function(halcy_attach_layer_checks)
  foreach(layer IN LISTS HALCY_LAYERS)
    if(NOT HALCY_LAYER_${layer}_ALLOWED)
      continue()
    endif()
    set(check halcy-layer-check-${layer})
    add_custom_target(${check}
      COMMAND ${CMAKE_COMMAND} -DHALCY_SOURCE_DIR=${PROJECT_SOURCE_DIR} -DHALCY_LAYER=${layer}
              -P ${PROJECT_SOURCE_DIR}/cmake/check_layer.cmake
      COMMENT "Checking the includes of layer '${layer}'" VERBATIM)
    set(directories ${PROJECT_SOURCE_DIR}/${HALCY_LAYER_${layer}_FOLDER})
    while(directories)
      list(POP_FRONT directories directory)
      get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
      list(APPEND directories ${subdirectories})
      get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
      foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT type STREQUAL "UTILITY")
          add_dependencies(${target} ${check})
        endif()
      endforeach()
    endwhile()
  endforeach()
endfunction()
if(NOT CMAKE_SCRIPT_MODE_FILE)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL halcy_attach_layer_checks)
endif()
