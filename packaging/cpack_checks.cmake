# Read by cpack: a package whose newest changelog entry is not its own
# version would tell users the wrong history.
if(CPACK_GENERATOR STREQUAL "DEB")
  file(STRINGS "${CPACK_HALCY_CHANGELOG}" newest LIMIT_COUNT 1)
  string(REPLACE "." "\\." version_pattern "${CPACK_PACKAGE_VERSION}")
  if(NOT newest MATCHES "^halcy-tovi \\(${version_pattern}\\) ")
    message(FATAL_ERROR "packaging/changelog: the newest entry must be for version "
                        "${CPACK_PACKAGE_VERSION}, not: ${newest}")
  endif()
endif()
