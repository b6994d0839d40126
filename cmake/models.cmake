# The keyboard models of the build, in the order a scan visits them. A model
# is one driver folder (src/devices/<model>/, exporting <Model>Descriptor())
# and one emulator folder (sim/<model>/, exporting
# hidsim::Register<Model>Model()); adding one means adding its name here.
set(HALCY_MODELS alto basso corvo)

# <Model>: the name with its first letter upper-cased, as the exported
# functions spell it.
function(halcy_model_title model out)
  string(SUBSTRING ${model} 0 1 first)
  string(TOUPPER ${first} first)
  string(SUBSTRING ${model} 1 -1 rest)
  set(${out} "${first}${rest}" PARENT_SCOPE)
endfunction()

# A product-id setting of a model: a cache variable its model_data.inc names
# as @VARIABLE@, and `constant` in halcy/settings.h for tests that plug
# emulated keyboards with a chosen id.
set(HALCY_MODEL_SETTING_LINES "")
macro(halcy_product_setting variable constant default doc)
  set(${variable} "${default}" CACHE STRING "${doc}")
  string(APPEND HALCY_MODEL_SETTING_LINES
         "inline constexpr std::uint16_t ${constant} = ${${variable}};\n")
endmacro()

# Each model's model.cmake declares its settings; everything else about the
# model is in its model_data.inc.
foreach(model IN LISTS HALCY_MODELS)
  include(${PROJECT_SOURCE_DIR}/src/devices/${model}/model.cmake)
endforeach()

# The models as a sentence names them: "Alto, Basso and Corvo".
set(HALCY_MODEL_TITLES "")
foreach(model IN LISTS HALCY_MODELS)
  halcy_model_title(${model} title)
  list(APPEND HALCY_MODEL_TITLES ${title})
endforeach()
list(POP_BACK HALCY_MODEL_TITLES last_title)
list(JOIN HALCY_MODEL_TITLES ", " HALCY_MODEL_TITLES)
if(HALCY_MODEL_TITLES)
  set(HALCY_MODEL_TITLES "${HALCY_MODEL_TITLES} and ${last_title}")
else()
  set(HALCY_MODEL_TITLES "${last_title}")
endif()
