#pragma once
// The drivers of the build, found through the model list (cmake/models.cmake).

#include <hidapi.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "devices/driver_settings.h"
#include "devices/hc_device.h"
#include "devices/model_descriptor.h"

namespace halcy {

// A new, not yet opened device object for a supported type, or null.
using DeviceFactory =
    std::function<std::unique_ptr<HCDevice>(DeviceType deviceType, const hid_device_info& recordA,
                                            const hid_device_info& recordB, std::uint32_t id)>;

// The production factory: the driver of the model, or null for a type the
// build has no model for.
std::unique_ptr<HCDevice> CreateDevice(DeviceType deviceType, const hid_device_info& recordA,
                                       const hid_device_info& recordB, std::uint32_t id,
                                       const DriverSettings& settings = {});

// CreateDevice bound to the given settings.
DeviceFactory MakeDeviceFactory(DriverSettings settings);

}  // namespace halcy
