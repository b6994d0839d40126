#pragma once

#include <hidapi.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <span>
#include <vector>

#include "devices/driver_settings.h"
#include "devices/hc_device.h"
#include "protocol/pipe_message.h"
#include "registry/registry_lock.h"
#include "registry/supported_devices.h"

namespace halcy {

// A new, not yet opened device object for a supported type, or null.
using DeviceFactory =
    std::function<std::unique_ptr<HCDevice>(std::uint8_t deviceType, const hid_device_info& recordA,
                                            const hid_device_info& recordB, std::uint32_t id)>;

// The production factory: the driver of every model that is part of the build.
std::unique_ptr<HCDevice> CreateDevice(std::uint8_t deviceType, const hid_device_info& recordA,
                                       const hid_device_info& recordB, std::uint32_t id,
                                       const DriverSettings& settings = {});

// CreateDevice bound to the given settings.
DeviceFactory MakeDeviceFactory(DriverSettings settings);

inline constexpr std::uint32_t kFirstDeviceId = 0xFFFFFE00;

// The ordered list of the keyboards the service drives.
class DeviceRegistry {
 public:
  explicit DeviceRegistry(DeviceFactory factory,
                          std::span<const SupportedDevice> table = SupportedDeviceTable());
  ~DeviceRegistry();
  DeviceRegistry(const DeviceRegistry&) = delete;
  DeviceRegistry& operator=(const DeviceRegistry&) = delete;

  // Brings the list in step with the HID interfaces that are plugged in.
  void RescanDevices();
  // The registered device with this id, marked busy; null when none has it.
  HCDevice* AcquireDevice(std::uint32_t deviceId);
  void ReleaseDevice(HCDevice* device);
  // The present devices, in registry order.
  std::vector<DeviceSummary> SnapshotDevices();
  // Empties the list at stop. A request still running keeps its object,
  // which lives on until the registry itself ends.
  void ClearDevices();

 private:
  void RegisterKeyboard(const SupportedDevice& row, const hid_device_info& recordA,
                        const hid_device_info& recordB);

  DeviceFactory factory_;
  std::span<const SupportedDevice> table_;
  RegistryLock registryLock_;
  std::list<std::unique_ptr<HCDevice>> entries_;
  std::uint32_t nextDeviceId_ = kFirstDeviceId;
  std::vector<std::unique_ptr<HCDevice>> cleared_;
};

}  // namespace halcy
