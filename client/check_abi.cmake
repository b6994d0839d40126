# cmake -DLIBRARY=<libhalcy-client.so> -DEXPECTED=<halcy-client.abi> -DSONAME=<name> -P check_abi.cmake
# Fails when the library's SONAME or its exported symbols differ from what
# was committed, naming each symbol added or gone.
execute_process(COMMAND readelf -d ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${LIBRARY} failed")
endif()
string(REGEX MATCH "Library soname: \\[([^]]*)\\]" found "${dynamic}")
if(NOT CMAKE_MATCH_1 STREQUAL SONAME)
  message(FATAL_ERROR "${LIBRARY}: SONAME is '${CMAKE_MATCH_1}', not '${SONAME}'")
endif()

execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm -D ${LIBRARY} failed")
endif()
string(REGEX REPLACE "\n$" "" table "${table}")
string(REPLACE "\n" ";" table "${table}")
set(exported)
foreach(line IN LISTS table)
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND exported ${name})
endforeach()

file(STRINGS ${EXPECTED} expected REGEX "^[^#]")
set(added ${exported})
list(REMOVE_ITEM added ${expected})
set(gone ${expected})
list(REMOVE_ITEM gone ${exported})
if(added OR gone)
  list(JOIN added "\n  " added)
  list(JOIN gone "\n  " gone)
  message(FATAL_ERROR "The exported symbols of ${LIBRARY} differ from ${EXPECTED}.\n"
                      "Exported but not listed:\n  ${added}\nListed but not exported:\n  ${gone}\n"
                      "A change of the ABI is deliberate: update the list (and the Debian "
                      "symbols file) with it.")
endif()
list(LENGTH exported count)
message(STATUS "${SONAME}: ${count} symbols, as listed")
