# find_package(HalcyClient) gives Halcy::client: libhalcy-client with its
# headers, for C (halcy/halcy.h) and C++ (halcy/halcy.hpp).
include("${CMAKE_CURRENT_LIST_DIR}/HalcyClientTargets.cmake")
