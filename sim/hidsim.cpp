// The control side of hidsim: models, devices and the bus.

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <unordered_map>

#include "hidsim_internal.h"

namespace hidsim {

namespace {

// The device whose lock this thread holds, so that a model calling back into
// its own Device does not deadlock.
thread_local Device::State* tlHeld = nullptr;

// hidraw keeps this many reports per open file and drops newer ones.
constexpr std::size_t kInputQueueLimit = 64;

// A thread that needs both a device lock and `mu` takes the device lock first, as Plug and Unplug
// do. The reverse order could deadlock against them.
struct BusState {
  std::mutex mu;
  std::vector<std::shared_ptr<Device>> devices;                // plugged, in plug order
  std::vector<std::pair<std::shared_ptr<Device>, int>> order;  // interfaces, enumeration order
  // The plugged interfaces by path, so that plugging and opening need no walk.
  std::unordered_map<std::string, std::pair<std::shared_ptr<Device>, int>> byPath;
  // Closing a handle only marks it. The object stays here, so its address is not reused and a late
  // call can be told as "use after close" rather than "unknown handle".
  std::vector<std::unique_ptr<hid_device_>> handles;  // every handle ever opened
  std::unordered_map<const hid_device*, hid_device_*> byPointer;
  std::map<std::string, int> opens;
  std::map<std::string, int> closes;
  std::vector<Violation> violations;
  // Set by Plug, Unplug, SetEnumerationOrder and Reset, even when they change nothing else; the
  // queries leave it alone.
  bool touched = false;
  std::uint64_t nextSerial = 0;
};

// Never destroyed: handles may be used from static destructors of tests.
BusState& TheBus() {
  static BusState* bus = new BusState;
  return *bus;
}

// The caller holds bus.mu. Printing comes first because the strings are moved into the record
// afterwards.
void RecordViolationLocked(BusState& bus, std::string what, std::string path, std::string call) {
  std::fprintf(stderr, "hidsim: %s in %s (%s)\n", what.c_str(), call.c_str(), path.c_str());
  bus.violations.push_back({std::move(what), std::move(path), std::move(call)});
}

}  // namespace

StateLock::StateLock(Device::State& state) : state_(state) {
  // Nested use on the same device: `lock_` stays empty, so the destructor neither unlocks nor
  // touches tlHeld, and the outermost StateLock keeps the mutex.
  if (tlHeld == &state_) return;
  lock_ = std::unique_lock<std::mutex>(state_.mu);
  // A model may plug or unplug another device from inside a call, so the device held before is
  // remembered and put back when this lock ends.
  previous_ = tlHeld;
  tlHeld = &state_;
}

StateLock::~StateLock() {
  if (lock_.owns_lock()) tlHeld = previous_;
}

// ---- Model defaults ----

int Model::SendFeatureReport(Device&, int, std::span<const std::uint8_t> data) {
  // By default reports to the device are accepted whole while both gets fail, so a model overrides
  // only what it answers.
  return static_cast<int>(data.size());
}

int Model::GetFeatureReport(Device&, int, std::span<std::uint8_t>) { return -1; }

int Model::Write(Device&, int, std::span<const std::uint8_t> data) {
  return static_cast<int>(data.size());
}

int Model::GetInputReport(Device&, int, std::span<std::uint8_t>) { return -1; }

// ---- Device ----

Device::Device(std::vector<InterfaceInfo> interfaces, std::shared_ptr<Model> model)
    : interfaces_(std::move(interfaces)),
      model_(std::move(model)),
      state_(std::make_shared<State>()) {}

void Device::PushInput(int itf, std::vector<std::uint8_t> report) {
  StateLock lock(*state_);
  auto due = std::chrono::steady_clock::now();
  if (state_->pushDelay) {
    // Returns before the log as well, so a lost answer leaves no entry there.
    if (state_->pushDelay->count() < 0) return;  // an answer that never comes
    due += *state_->pushDelay;
  }
  for (hid_device_* handle : state_->handles) {
    // The limit holds per handle: with 64 reports waiting the new one is dropped for this handle
    // only, and the others still get their copy.
    if (handle->itf == itf && handle->input.size() < kInputQueueLimit) {
      // Reports leave the device in order: none overtakes a late one.
      const auto at = handle->input.empty() ? due : std::max(due, handle->input.back().due);
      // With the last queued report due at 50 ms, one that would be due at 10 ms is also stamped
      // 50 ms.
      handle->input.push_back({report, at});
    }
  }
  // The loop copies the report for each handle, so moving it has to wait until here.
  state_->log.push_back({Call::Read, itf, false, std::move(report)});
  state_->cv.notify_all();
}

void Device::Arm(Fault fault) {
  StateLock lock(*state_);
  // Read before `fault` is moved from. An nth of 0 or less counts as 1, the next call.
  int nth = std::max(1, fault.nth);
  state_->faults.push_back({std::move(fault), nth});
}

void Device::Disarm() {
  StateLock lock(*state_);
  state_->faults.clear();
}

void Device::SetHostTimeout(std::chrono::milliseconds timeout) {
  StateLock lock(*state_);
  state_->hostTimeout = timeout;
}

// Stored as a bare count of microseconds: 2 ms becomes 2000.
void Device::SetLatency(std::chrono::microseconds latency) { state_->latencyUs = latency.count(); }

std::vector<Report> Device::Log() const {
  StateLock lock(*state_);
  return state_->log;
}

void Device::ClearLog() {
  StateLock lock(*state_);
  state_->log.clear();
}

int Device::CallCount(Call call) const {
  StateLock lock(*state_);
  auto it = state_->counts.find(call);
  // Call::Any is looked up as a key of its own; no sum over the kinds is made here.
  return it == state_->counts.end() ? 0 : it->second;
}

bool Device::Plugged() const {
  StateLock lock(*state_);
  return state_->plugged;
}

// ---- Bus ----

Bus& Bus::Instance() {
  static Bus* bus = new Bus;
  return *bus;
}

void Bus::Plug(std::shared_ptr<Device> device) {
  Device::State& state = device->GetState();
  StateLock lock(state);
  BusState& bus = TheBus();
  std::lock_guard<std::mutex> busLock(bus.mu);
  bus.touched = true;
  // Plugging a device that is already plugged does nothing, so its interfaces are not listed
  // twice.
  if (state.plugged) return;
  const auto& interfaces = device->Interfaces();
  // Every path is checked before anything is added, so a throw leaves the device unplugged and the
  // lists as they were. For paths a, b, a the third is refused because it matches the first,
  // though none of them is on the bus yet.
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    const bool twice =
        std::any_of(interfaces.begin(), interfaces.begin() + i,
                    [&](const auto& other) { return other.path == interfaces[i].path; });
    if (twice || bus.byPath.count(interfaces[i].path) != 0) {
      throw std::invalid_argument("hidsim: path already plugged: " + interfaces[i].path);
    }
  }
  state.plugged = true;
  // RegisterHandle stores a generation in each handle, so one opened before a replug carries a
  // lower number than the device has now.
  ++state.generation;
  for (int i = 0; i < static_cast<int>(interfaces.size()); ++i) {
    bus.order.emplace_back(device, i);
    bus.byPath.emplace(interfaces[i].path, std::make_pair(device, i));
  }
  bus.devices.push_back(std::move(device));
}

void Bus::Unplug(const std::shared_ptr<Device>& device) {
  Device::State& state = device->GetState();
  StateLock lock(state);
  {
    BusState& bus = TheBus();
    std::lock_guard<std::mutex> busLock(bus.mu);
    bus.touched = true;
    std::erase_if(bus.order, [&](const auto& entry) { return entry.first == device; });
    std::erase(bus.devices, device);
    for (const InterfaceInfo& itf : device->Interfaces()) {
      auto it = bus.byPath.find(itf.path);
      // A device that is not plugged may share a path with one that is; only the entry owned by
      // this device may go.
      if (it != bus.byPath.end() && it->second.first == device) bus.byPath.erase(it);
    }
  }
  if (!state.plugged) return;
  state.plugged = false;
  // Handles of this plug are dead from now on; they get no more reports.
  state.handles.clear();
  // Wakes threads waiting on the device, which would otherwise sleep on for reports that no longer
  // come.
  state.cv.notify_all();
}

void Bus::SetEnumerationOrder(const std::vector<std::string>& paths) {
  BusState& bus = TheBus();
  std::lock_guard<std::mutex> busLock(bus.mu);
  bus.touched = true;
  // The rank is the position in `paths`, and an unlisted path gets paths.size(). With paths {b, a}
  // and the order a, c, b the ranks are 1, 2, 0, giving b, a, c. The stable sort keeps unlisted
  // interfaces in their old order. Devices plugged later are still appended at the end.
  auto rank = [&](const std::pair<std::shared_ptr<Device>, int>& entry) {
    const std::string& path = entry.first->Interfaces()[entry.second].path;
    auto it = std::find(paths.begin(), paths.end(), path);
    return static_cast<std::size_t>(it - paths.begin());
  };
  std::stable_sort(bus.order.begin(), bus.order.end(),
                   [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
}

void Bus::Reset() {
  std::vector<std::shared_ptr<Device>> devices;
  {
    BusState& bus = TheBus();
    std::lock_guard<std::mutex> busLock(bus.mu);
    bus.touched = true;
    // Unplug takes the device lock and then bus.mu, so it must run after this block, on a copy: it
    // also erases from bus.devices, which could not be walked meanwhile.
    devices = bus.devices;
    // Code under test may still hold these handles, so they stay known but drop out of the
    // statistics: they are no longer listed as open, and closing them later does not raise
    // CloseCount.
    for (auto& handle : bus.handles) handle->counted = false;
    bus.opens.clear();
    bus.closes.clear();
    bus.violations.clear();
  }
  for (const auto& device : devices) Unplug(device);
}

std::vector<std::shared_ptr<Device>> Bus::Devices() const {
  BusState& bus = TheBus();
  std::lock_guard<std::mutex> busLock(bus.mu);
  return bus.devices;
}

int Bus::OpenHandleCount() const { return static_cast<int>(OpenHandlePaths().size()); }

std::vector<std::string> Bus::OpenHandlePaths() const {
  BusState& bus = TheBus();
  std::lock_guard<std::mutex> busLock(bus.mu);
  std::vector<std::string> paths;
  for (const auto& handle : bus.handles) {
    if (handle->open && handle->counted) paths.push_back(handle->path);
  }
  return paths;
}

int Bus::OpenCount(const std::string& path) const {
  BusState& bus = TheBus();
  std::lock_guard<std::mutex> busLock(bus.mu);
  auto it = bus.opens.find(path);
  // Uses find rather than operator[], so asking about an unknown path adds no entry.
  return it == bus.opens.end() ? 0 : it->second;
}

int Bus::CloseCount(const std::string& path) const {
  BusState& bus = TheBus();
  std::lock_guard<std::mutex> busLock(bus.mu);
  auto it = bus.closes.find(path);
  return it == bus.closes.end() ? 0 : it->second;
}

std::vector<Violation> Bus::Violations() const {
  BusState& bus = TheBus();
  std::lock_guard<std::mutex> busLock(bus.mu);
  return bus.violations;
}

InterfaceInfo MakeInterface(std::string path, std::uint16_t vendorId, std::uint16_t productId,
                            std::uint16_t usagePage, std::uint16_t usage, int interfaceNumber) {
  InterfaceInfo info;
  info.path = std::move(path);
  info.vendorId = vendorId;
  info.productId = productId;
  info.usagePage = usagePage;
  info.usage = usage;
  info.interfaceNumber = interfaceNumber;
  return info;
}

// ---- Internals for the C API ----

namespace detail {

// The pointer is looked up by value and not dereferenced until it is found, so a stray one is
// reported instead of read. An empty Lookup means the violation is already recorded and the call
// has to fail.
Lookup FindHandle(hid_device* dev, const char* call) {
  BusState& bus = TheBus();
  std::lock_guard<std::mutex> busLock(bus.mu);
  if (dev == nullptr) {
    RecordViolationLocked(bus, "null handle", "", call);
    return {};
  }
  auto it = bus.byPointer.find(dev);
  if (it == bus.byPointer.end()) {
    RecordViolationLocked(bus, "unknown handle", "", call);
    return {};
  }
  hid_device_* handle = it->second;
  if (!handle->open) {
    RecordViolationLocked(bus, "use after close", handle->path, call);
    return {};
  }
  return {handle, handle->device};
}

// `device` and `itf` are written only on success.
bool FindInterface(const std::string& path, std::shared_ptr<Device>& device, int& itf) {
  BusState& bus = TheBus();
  std::lock_guard<std::mutex> busLock(bus.mu);
  auto it = bus.byPath.find(path);
  if (it == bus.byPath.end()) return false;
  device = it->second.first;
  itf = it->second.second;
  return true;
}

// Returns a copy, so the caller can walk it without bus.mu while devices come and go.
std::vector<std::pair<std::shared_ptr<Device>, int>> Enumerate() {
  BusState& bus = TheBus();
  std::lock_guard<std::mutex> busLock(bus.mu);
  return bus.order;
}

// Makes the handle known to the bus only. PushInput feeds the handles listed in the device's
// state, and this function does not add it there.
hid_device_* RegisterHandle(std::shared_ptr<Device> device, int itf, std::uint64_t generation) {
  auto handle = std::make_unique<hid_device_>();
  // Must come before `device` is moved into the handle below.
  handle->path = device->Interfaces()[itf].path;
  handle->itf = itf;
  handle->device = std::move(device);
  handle->generation = generation;
  BusState& bus = TheBus();
  std::lock_guard<std::mutex> busLock(bus.mu);
  handle->serial = bus.nextSerial++;
  ++bus.opens[handle->path];
  hid_device_* raw = handle.get();
  // Key and value are the same address; the value gives a mutable pointer back for the const one
  // looked up.
  bus.byPointer[raw] = raw;
  bus.handles.push_back(std::move(handle));
  return raw;
}

std::shared_ptr<Device> CloseHandle(hid_device* dev) {
  BusState& bus = TheBus();
  std::lock_guard<std::mutex> busLock(bus.mu);
  auto it = bus.byPointer.find(dev);
  if (it == bus.byPointer.end()) {
    RecordViolationLocked(bus, "unknown handle", "", "hid_close");
    return nullptr;
  }
  hid_device_* handle = it->second;
  // Counted before the open check, so a double close counts too: one open closed twice gives
  // OpenCount 1 and CloseCount 2.
  if (handle->counted) ++bus.closes[handle->path];
  if (!handle->open) {
    RecordViolationLocked(bus, "double close", handle->path, "hid_close");
    return nullptr;
  }
  handle->open = false;
  // Moving the reference out keeps the closed handle, which stays in the bus, from holding the
  // device alive.
  return std::move(handle->device);
}

// For callers that do not hold bus.mu. The mutex is not recursive, so code already under it calls
// RecordViolationLocked.
void RecordViolation(std::string what, std::string path, std::string call) {
  BusState& bus = TheBus();
  std::lock_guard<std::mutex> busLock(bus.mu);
  RecordViolationLocked(bus, std::move(what), std::move(path), std::move(call));
}

bool Touched() {
  BusState& bus = TheBus();
  std::lock_guard<std::mutex> busLock(bus.mu);
  return bus.touched;
}

}  // namespace detail
}  // namespace hidsim
