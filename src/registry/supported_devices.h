#pragma once

#include <cstdint>
#include <span>

namespace halcy {

enum DeviceType : std::uint8_t {
  DeviceTypeAlto = 1,
  DeviceTypeBasso = 2,
  DeviceTypeCorvo = 3,
};

// Picks one HID top-level collection of a keyboard. Only the usage page and
// usage are compared; the interface number is for reference.
struct InterfaceSelector {
  std::uint16_t interfaceNumber;
  std::uint16_t usagePage;
  std::uint16_t usage;
};

struct SupportedDevice {
  std::uint8_t deviceType;
  std::uint16_t vendorId;
  std::uint16_t productId;
  InterfaceSelector selectorA;  // becomes readPath
  InterfaceSelector selectorB;  // becomes writePath
};

// The built-in table, in the order a scan visits it.
std::span<const SupportedDevice> SupportedDeviceTable();

}  // namespace halcy
