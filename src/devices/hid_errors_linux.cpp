#include <cerrno>

#include "devices/hid_errors.h"

namespace halcy {

void ClearSystemError() { errno = 0; }

bool DeviceVanishedError() { return errno == ENODEV; }

// hidraw reports a removed device through poll, which hidapi turns into -1
// without an errno; a live handle answers 0 or a report.
bool HandleVanished(hid_device* handle) {
  unsigned char report[65];
  return hid_read_timeout(handle, report, sizeof report, 0) < 0;
}

}  // namespace halcy
