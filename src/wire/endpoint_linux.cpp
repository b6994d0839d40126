/*
 * HALCY_PIPE replaces the built-in endpoint when set; an empty value counts as unset.
 */
#include <cstdlib>

#include "wire/wire_format.h"

namespace halcy {

std::string DefaultPipeEndpoint() {
  const char* overridden = std::getenv("HALCY_PIPE");
  if (overridden != nullptr && *overridden != '\0') return overridden;
  return HALCY_DEFAULT_ENDPOINT_LINUX;
}

}  // namespace halcy
