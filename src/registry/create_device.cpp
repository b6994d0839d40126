/*
 * Picks the driver class for a device type with a switch and sets modelType and interfaceCount on
 * the new object before returning it. Nothing here calls Open; a registry scan does that with the
 * object its factory returns.
 */
#include <utility>

#include "devices/alto/hc_device_alto.h"
#include "devices/basso/hc_device_basso.h"
#include "devices/corvo/hc_device_corvo.h"
#include "registry/device_registry.h"

// Each driver adds its header and its case here.

namespace halcy {

std::unique_ptr<HCDevice> CreateDevice(std::uint8_t deviceType, const hid_device_info& recordA,
                                       const hid_device_info& recordB, std::uint32_t id,
                                       const DriverSettings& settings) {
  (void)recordA;
  (void)recordB;
  (void)id;
  (void)settings;
  std::unique_ptr<HCDevice> device;
  switch (deviceType) {
    case DeviceTypeAlto:
      device = std::make_unique<HCDeviceAlto>(recordA, id, settings);
      device->modelType = DeviceTypeAlto;
      device->interfaceCount = 1;
      break;
    case DeviceTypeBasso:
      // Basso is the one type here built from both HID records, hence its interface count of 2;
      // the others take recordA alone.
      device = std::make_unique<HCDeviceBasso>(recordA, recordB, id, settings);
      device->modelType = DeviceTypeBasso;
      device->interfaceCount = 2;
      break;
    case DeviceTypeCorvo:
      device = std::make_unique<HCDeviceCorvo>(recordA, id, settings);
      device->modelType = DeviceTypeCorvo;
      device->interfaceCount = 1;
      break;
    default:
      // An unknown type leaves the pointer null, and RegisterKeyboard then gives up before Open.
      break;
  }
  return device;
}

DeviceFactory MakeDeviceFactory(DriverSettings settings) {
  // The closure owns the settings, so the factory can outlive the caller's copy.
  return [settings = std::move(settings)](std::uint8_t deviceType, const hid_device_info& recordA,
                                          const hid_device_info& recordB, std::uint32_t id) {
    return CreateDevice(deviceType, recordA, recordB, id, settings);
  };
}

}  // namespace halcy
