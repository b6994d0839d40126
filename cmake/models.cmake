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

# Each model's model.cmake declares its product-id settings and lists them
# as HALCY_MODEL_<model>_PRODUCTS, for the clients' table of model names.
foreach(model IN LISTS HALCY_MODELS)
  include(${PROJECT_SOURCE_DIR}/src/devices/${model}/model.cmake)
endforeach()
