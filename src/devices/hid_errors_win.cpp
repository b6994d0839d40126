#include <windows.h>

#include <cerrno>

#include "devices/hid_errors.h"

namespace halcy {
namespace {
// ERROR_NO_SUCH_DEVICE, which not every header set names.
constexpr DWORD kNoSuchDevice = 433;
}  // namespace

void ClearSystemError() {
  errno = 0;
  SetLastError(ERROR_SUCCESS);
}

// hidapi leaves the Win32 error of the failed call in place; a HID library
// sharing our C run time may also say ENODEV.
bool DeviceVanishedError() {
  switch (GetLastError()) {
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
    case kNoSuchDevice:
      return true;
    default:
      return errno == ENODEV;
  }
}

// A read of a collection without input reports fails for other reasons, so
// only a not-connected error counts.
bool HandleVanished(hid_device* handle) {
  unsigned char report[65];
  ClearSystemError();
  return hid_read_timeout(handle, report, sizeof report, 0) < 0 && DeviceVanishedError();
}

}  // namespace halcy
