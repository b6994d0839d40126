#pragma once
// How the system tells that a keyboard has vanished under an open handle.
// hidapi reports only -1; the reason is in the system's own error record.

#include <hidapi.h>

namespace halcy {

// Clears the system's error record, so that an old value is not read as the
// reason of the next failure.
void ClearSystemError();
// Right after a hidapi call failed: true when the device is no longer there
// (ENODEV; on Windows also the device-not-connected errors).
bool DeviceVanishedError();
// Looks at an open handle without waiting; true when the device behind it has
// gone. May take one queued input report off the handle.
bool HandleVanished(hid_device* handle);

}  // namespace halcy
