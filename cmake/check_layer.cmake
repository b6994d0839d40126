# cmake -DHALCY_SOURCE_DIR=<root> -DHALCY_LAYER=<name> -P check_layer.cmake
#
# Fails when a source of the layer includes from a layer it may not use. An
# include belongs to a layer when it starts with a layer's folder name
# ("registry/...", <serving/...>) or names a file of a layer folder outside
# src/ ("halcy/client.h" in client/); an include of the file's own folder,
# a generated header or a system header belongs to none.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

if(NOT HALCY_LAYER IN_LIST HALCY_LAYERS)
  message(FATAL_ERROR "no layer '${HALCY_LAYER}' in cmake/layers.cmake")
endif()

# Layers whose folders are reached by their name: src/<name>/...
set(named_layers "")
# Layers whose folders are include roots of their own: client/, openrgb/, sim/.
set(rooted_layers "")
foreach(layer IN LISTS HALCY_LAYERS)
  if(HALCY_LAYER_${layer}_FOLDER STREQUAL "src/${layer}")
    list(APPEND named_layers ${layer})
  else()
    list(APPEND rooted_layers ${layer})
  endif()
endforeach()

set(folder ${HALCY_SOURCE_DIR}/${HALCY_LAYER_${HALCY_LAYER}_FOLDER})
set(allowed ${HALCY_LAYER_${HALCY_LAYER}_ALLOWED})
set(include_line "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
file(GLOB_RECURSE sources ${folder}/*.h ${folder}/*.hpp ${folder}/*.c ${folder}/*.cpp
     ${folder}/*.in)

set(faults "")
foreach(source IN LISTS sources)
  get_filename_component(source_dir ${source} DIRECTORY)
  file(STRINGS ${source} lines REGEX "${include_line}")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "${include_line}" line_match "${line}")
    set(included "${CMAKE_MATCH_1}")
    set(layer "")
    if(EXISTS ${source_dir}/${included})
      # Its own folder's file: the layer of the source itself.
    elseif(included MATCHES "^([A-Za-z_]+)/" AND CMAKE_MATCH_1 IN_LIST named_layers)
      set(layer ${CMAKE_MATCH_1})
    else()
      foreach(rooted IN LISTS rooted_layers)
        if(EXISTS ${HALCY_SOURCE_DIR}/${HALCY_LAYER_${rooted}_FOLDER}/${included})
          set(layer ${rooted})
          break()
        endif()
      endforeach()
    endif()
    if(layer AND NOT layer IN_LIST allowed)
      file(RELATIVE_PATH shown ${HALCY_SOURCE_DIR} ${source})
      string(STRIP "${line}" line)
      string(APPEND faults "  ${shown}: ${line}  (layer '${layer}')\n")
    endif()
  endforeach()
endforeach()

if(faults)
  # NOTICE prints the lines as they are, one per fault, on stderr.
  string(REPLACE ";" ", " allowed "${allowed}")
  message(NOTICE "Layer '${HALCY_LAYER}' may include only from: ${allowed}\n${faults}")
  message(FATAL_ERROR "layer '${HALCY_LAYER}' includes from a layer above or beside it")
endif()
