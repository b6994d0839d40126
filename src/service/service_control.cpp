#include "service/service_control.h"

namespace halcy {

int ProcessExitStatus(std::uint32_t exitCode) {
  if (exitCode == 0) return 0;
  // A status is 8 bits; a larger code must not wrap round to success.
  return exitCode <= 255 ? static_cast<int>(exitCode) : 255;
}

}  // namespace halcy
