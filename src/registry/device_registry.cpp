#include "registry/device_registry.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "lighting/lighting_memory.h"

namespace halcy {
namespace {

bool Matches(const hid_device_info& record, const InterfaceSelector& selector) {
  return record.usage_page == selector.usagePage && record.usage == selector.usage;
}

// Ids stay in the range the first one starts: past 0xFFFFFFFF the counter
// would hand out 0, the id clients list the keyboards with. An id still in
// use is skipped. Nothing is free only with every id of the range listed.
std::optional<std::uint32_t> TakeDeviceId(std::uint32_t& next,
                                          const std::list<std::unique_ptr<HCDevice>>& entries) {
  constexpr std::uint32_t kRangeSize = 0xFFFFFFFF - kFirstDeviceId + 1;
  for (std::uint32_t tries = 0; tries < kRangeSize; ++tries) {
    const std::uint32_t id = next;
    next = id == 0xFFFFFFFF ? kFirstDeviceId : id + 1;
    const bool inUse = std::any_of(entries.begin(), entries.end(),
                                   [id](const auto& device) { return device->deviceId == id; });
    if (!inUse) return id;
  }
  return std::nullopt;
}

}  // namespace

DeviceRegistry::DeviceRegistry(DeviceFactory factory, std::span<const SupportedDevice> table,
                               LightingMemory* lighting)
    : factory_(std::move(factory)), table_(table), lighting_(lighting) {}

DeviceRegistry::~DeviceRegistry() = default;

void DeviceRegistry::RescanDevices() {
  std::lock_guard scan(scanMutex_);
  // Listed keyboards stay listed while the scan looks at them: a list taken
  // during a scan sees every keyboard that was there and is still there.
  confirmed_.clear();
  std::uint64_t changesBefore = 0;
  {
    std::lock_guard lock(registryLock_);
    changesBefore = listChanges_;
  }

  SeenPaths seen;
  for (const SupportedDevice& row : table_) {
    hid_device_info* records = hid_enumerate(row.vendorId, row.productId);
    if (records == nullptr) continue;
    const hid_device_info* recordA = nullptr;
    const hid_device_info* recordB = nullptr;
    for (const hid_device_info* record = records; record != nullptr; record = record->next) {
      if (Matches(*record, row.selectorA)) recordA = record;
      if (Matches(*record, row.selectorB)) recordB = record;
      if (recordA != nullptr && recordB != nullptr) {
        RegisterKeyboard(row, *recordA, *recordB, seen);
      }
    }
    hid_free_enumeration(records);
  }

  bool changed = false;
  {
    std::lock_guard lock(registryLock_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      HCDevice& device = **it;
      if (std::find(confirmed_.begin(), confirmed_.end(), &device) != confirmed_.end()) {
        ++it;
        continue;
      }
      if (device.present) ++listChanges_;
      device.present = false;
      if (device.busy) {
        // The running request finishes on the object, which goes with it.
        device.gone = true;
        ++it;
      } else {
        it = EraseEntry(it);
      }
    }
    changed = listChanges_ != changesBefore;
  }
  if (changed) NotifyListObservers();
}

std::list<std::unique_ptr<HCDevice>>::iterator DeviceRegistry::EraseEntry(
    std::list<std::unique_ptr<HCDevice>>::iterator it) {
  if (lighting_ != nullptr) lighting_->DeviceRemoved((*it)->deviceId);
  return entries_.erase(it);
}

void DeviceRegistry::RegisterKeyboard(const SupportedDevice& row, const hid_device_info& recordA,
                                      const hid_device_info& recordB, SeenPaths& seen) {
  std::string path = recordA.path != nullptr ? recordA.path : "";
  // Later records of the same enumeration name the same keyboard again.
  if (std::find(seen.begin(), seen.end(), path) != seen.end()) return;
  seen.push_back(path);
  if (ConfirmListed(path)) return;

  // Open talks to the keyboard and may wait on it; nothing else waits with it.
  // The object gets its real id when it is listed.
  std::unique_ptr<HCDevice> device = factory_(row.deviceType, recordA, recordB, kFirstDeviceId);
  if (!device || !device->Open()) return;
  RegisterOpened(std::move(device), recordA);
}

bool DeviceRegistry::ConfirmListed(const std::string& path) {
  std::lock_guard lock(registryLock_);
  for (auto& device : entries_) {
    // A gone device is left for step 3: the keyboard at its path is a new
    // plug, opened afresh.
    if (device->readPath != path || device->gone) continue;
    if (device->writeDevice == nullptr) return true;
    // The same path may be a new plug of the keyboard whose events both came
    // before this scan: its old handles are dead, and only a look at them
    // tells. A running request finds out itself.
    if (!device->busy && !device->ProbeConnected()) return false;
    confirmed_.push_back(device.get());
    return true;
  }
  return false;
}

void DeviceRegistry::RegisterOpened(std::unique_ptr<HCDevice> device,
                                    const hid_device_info& record) {
  // A keyboard whose handle did not open cannot be used; it spends no id.
  if (device->writeDevice == nullptr) return;
  {
    // Scans run one at a time, so the id stays free until the push below.
    std::lock_guard lock(registryLock_);
    const std::optional<std::uint32_t> id = TakeDeviceId(nextDeviceId_, entries_);
    if (!id) return;
    device->deviceId = *id;
  }
  // Clients see the keyboard only with its lighting back; the replay talks
  // to the keyboard, so it runs without the lock.
  if (lighting_ != nullptr) lighting_->RestoreOpened(*device, record);
  std::lock_guard lock(registryLock_);
  device->present = true;
  ++listChanges_;
  confirmed_.push_back(device.get());
  entries_.push_back(std::move(device));
}

HCDevice* DeviceRegistry::AcquireDevice(std::uint32_t deviceId) {
  std::lock_guard lock(registryLock_);
  for (auto& device : entries_) {
    // A keyboard that vanished answers as an unknown id, though a request
    // still running on it keeps it listed for a moment.
    if (device->deviceId == deviceId && !device->gone) {
      device->busy = true;
      return device.get();
    }
  }
  return nullptr;
}

void DeviceRegistry::ReleaseDevice(HCDevice* device) {
  if (device == nullptr) return;
  // Under the lock, so that a scan marking it gone meanwhile is not missed.
  std::lock_guard lock(registryLock_);
  device->busy = false;
  if (!device->gone) return;
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [device](const auto& entry) { return entry.get() == device; });
  if (it != entries_.end()) EraseEntry(it);
}

std::vector<DeviceSummary> DeviceRegistry::SnapshotDevices() {
  std::vector<DeviceSummary> summaries;
  std::lock_guard lock(registryLock_);
  for (auto& device : entries_) {
    if (!device->present) continue;
    DeviceSummary summary;
    summary.deviceId = device->deviceId;
    summary.productId = device->productId;
    for (int i = 0; i < 3; ++i) summary.versionBytes[i] = device->versionBytes[i];
    summaries.push_back(summary);
  }
  return summaries;
}

void DeviceRegistry::ClearDevices() {
  {
    std::lock_guard lock(registryLock_);
    for (auto& device : entries_) cleared_.push_back(std::move(device));
    entries_.clear();
    ++listChanges_;
  }
  NotifyListObservers();
}

std::uint64_t DeviceRegistry::AddListObserver(ListObserver observer) {
  std::lock_guard lock(observerMutex_);
  const std::uint64_t token = nextObserver_++;
  observers_[token] = std::move(observer);
  return token;
}

void DeviceRegistry::RemoveListObserver(std::uint64_t token) {
  std::lock_guard lock(observerMutex_);
  observers_.erase(token);
}

void DeviceRegistry::NotifyListObservers() {
  std::lock_guard lock(observerMutex_);
  for (auto& [token, observer] : observers_) observer();
}

}  // namespace halcy
