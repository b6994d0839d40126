/*
 * Holds the constant table that ties each vendor and product id to the HID collections used for
 * its read and write paths.
 */
#include "registry/supported_devices.h"

#include "halcy/settings.h"

namespace halcy {
namespace {

constexpr InterfaceSelector kAltoInterface{0, 0xFFA1, 0x00A5};
constexpr InterfaceSelector kBassoVendorInterface{2, 0xFF00, 0xFF00};
constexpr InterfaceSelector kBassoLightingInterface{1, 0xFFC2, 0x0004};
constexpr InterfaceSelector kCorvoInterface{1, 0x0001, 0x0080};

// Basso alone has two different selectors: its read path comes from usage page 0xFF00, its write
// path from 0xFFC2.
constexpr SupportedDevice kSupportedDevices[] = {
    {DeviceTypeAlto, settings::kVendorId, settings::kProductIdAlto1, kAltoInterface,
     kAltoInterface},
    {DeviceTypeAlto, settings::kVendorId, settings::kProductIdAlto2, kAltoInterface,
     kAltoInterface},
    {DeviceTypeBasso, settings::kVendorId, settings::kProductIdBasso, kBassoVendorInterface,
     kBassoLightingInterface},
    {DeviceTypeCorvo, settings::kVendorId, settings::kProductIdCorvo, kCorvoInterface,
     kCorvoInterface},
};

}  // namespace

// The array has static storage, so the span stays valid for the whole run.
std::span<const SupportedDevice> SupportedDeviceTable() { return kSupportedDevices; }

}  // namespace halcy
