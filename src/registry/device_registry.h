#pragma once

#include <hidapi.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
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

  // Brings the list in step with the HID interfaces that are plugged in. A
  // new keyboard is opened without the registry lock and listed, with the
  // next id, only once its Open succeeded; a keyboard whose Open failed is
  // tried again by the next scan. Scans on several threads run one at a time.
  void RescanDevices();
  // The registered device with this id, marked busy; null when none has it
  // or its keyboard has gone. Any thread; takes the lock for a walk of the
  // list only.
  HCDevice* AcquireDevice(std::uint32_t deviceId);
  // Clears busy; a device found gone meanwhile is dropped here and then, so
  // `device` must not be used after. Any thread.
  void ReleaseDevice(HCDevice* device);
  // The present devices, in registry order.
  std::vector<DeviceSummary> SnapshotDevices();
  // Empties the list at stop. A request still running keeps its object,
  // which lives on until the registry itself ends.
  void ClearDevices();

  // Called after each scan that changed the list, on the scanning thread and
  // without the lock; it should only note the change, for the scan waits.
  // Any thread; the token removes it again.
  using ListObserver = std::function<void()>;
  std::uint64_t AddListObserver(ListObserver observer);
  void RemoveListObserver(std::uint64_t token);

 private:
  // Paths a scan has dealt with, so each keyboard is confirmed or opened once.
  using SeenPaths = std::vector<std::string>;

  void RegisterKeyboard(const SupportedDevice& row, const hid_device_info& recordA,
                        const hid_device_info& recordB, SeenPaths& seen);
  // True when a listed keyboard at the path answers; counts it as found.
  // One found gone or dead is left for step 3 and the path is opened afresh.
  bool ConfirmListed(const std::string& path);
  // The one place a device whose Open succeeded joins the list: it takes its
  // id here. Runs on the scanning thread without the lock held by the caller.
  void RegisterOpened(std::unique_ptr<HCDevice> device, const hid_device_info& record);

  // Removes and destroys one entry, under the lock; the next one.
  std::list<std::unique_ptr<HCDevice>>::iterator EraseEntry(
      std::list<std::unique_ptr<HCDevice>>::iterator it);

  DeviceFactory factory_;
  std::mutex scanMutex_;  // one scan at a time; never taken under registryLock_
  // The devices the running scan found again or added; guarded by scanMutex_.
  std::vector<const HCDevice*> confirmed_;
  std::span<const SupportedDevice> table_;
  LightingMemory* lighting_;
  RegistryLock registryLock_;
  std::list<std::unique_ptr<HCDevice>> entries_;
  std::uint32_t nextDeviceId_ = kFirstDeviceId;
  std::vector<std::unique_ptr<HCDevice>> cleared_;
  std::uint64_t listChanges_ = 0;  // guarded by registryLock_
  std::mutex observerMutex_;       // never taken under registryLock_
  std::map<std::uint64_t, ListObserver> observers_;
  std::uint64_t nextObserver_ = 1;
  void NotifyListObservers();
};

}  // namespace halcy
