#pragma once

#include <hidapi.h>

#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <vector>

#include "devices/hc_device.h"
#include "devices/model_descriptor.h"
#include "models/model_list.h"
#include "registry/registry_lock.h"
#include "wire/pipe_message.h"

namespace halcy {

inline constexpr std::uint32_t kFirstDeviceId = 0xFFFFFE00;

// The ordered list of the keyboards the service drives.
class LightingMemory;

class DeviceRegistry {
 public:
  // `lighting`, when given, puts back each new keyboard's lighting after its
  // Open; it must outlive the registry.
  explicit DeviceRegistry(DeviceFactory factory,
                          std::span<const SupportedDevice> table = SupportedDeviceTable(),
                          LightingMemory* lighting = nullptr);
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
  LightingMemory* lighting_;
  RegistryLock registryLock_;
  std::list<std::unique_ptr<HCDevice>> entries_;
  std::uint32_t nextDeviceId_ = kFirstDeviceId;
  std::vector<std::unique_ptr<HCDevice>> cleared_;
};

}  // namespace halcy
