#pragma once
// Shared between the control API (hidsim.cpp) and the C API (hidapi_api.cpp).
//
// Lock order: a thread holding a device lock may take the bus lock, never the
// other way round, so that a model may plug and unplug from inside a call.

#include <hidapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hidsim.h"

namespace hidsim {
// An input report on a handle, readable from `due` on.
struct QueuedInput {
  std::vector<std::uint8_t> bytes;
  std::chrono::steady_clock::time_point due;
};
}  // namespace hidsim

// The handle hid_open_path gives out. Closed handles are never freed, so a
// stale pointer stays recognisable.
struct hid_device_ {
  std::string path;
  int itf = 0;
  std::shared_ptr<hidsim::Device> device;  // null once closed
  std::uint64_t generation = 0;            // the plug the handle was opened on
  std::atomic<bool> open{true};
  bool counted = true;  // false after Bus::Reset forgot it
  std::uint64_t serial = 0;

  // Guarded by the device lock.
  bool blocking = true;
  std::deque<hidsim::QueuedInput> input;
  int readersWaiting = 0;
  bool hasError = false;
  std::wstring error;
  hid_device_info* info = nullptr;
};

namespace hidsim {

struct ArmedFault {
  Fault fault;
  int remaining = 1;
};

struct Device::State {
  std::mutex mu;
  std::condition_variable cv;
  bool plugged = false;
  std::uint64_t generation = 0;
  std::vector<hid_device_*> handles;  // open on the current plug
  std::vector<ArmedFault> faults;
  std::vector<Report> log;
  std::map<Call, int> counts;
  std::atomic<std::int64_t> latencyUs{0};
  std::chrono::milliseconds hostTimeout{5000};
  // While a write or sent feature report with a Late or Silent fault runs:
  // how late the input reports pushed meanwhile arrive; negative: never.
  std::optional<std::chrono::milliseconds> pushDelay;
};

// Locks a device's state unless this thread already holds it (a model calling
// back into its Device).
class StateLock {
 public:
  explicit StateLock(Device::State& state);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  // For condition waits; only valid when this lock owns the mutex.
  std::unique_lock<std::mutex>& Unique() { return lock_; }
  bool Owns() const { return lock_.owns_lock(); }

 private:
  Device::State& state_;
  std::unique_lock<std::mutex> lock_;
  Device::State* previous_ = nullptr;
};

namespace detail {

// What a handle lookup found.
struct Lookup {
  hid_device_* handle = nullptr;  // null when the pointer is not a live handle
  std::shared_ptr<Device> device;
};

// Returns the live handle, or records a violation for `call` and returns none.
Lookup FindHandle(hid_device* dev, const char* call);
// A plugged interface by path.
bool FindInterface(const std::string& path, std::shared_ptr<Device>& device, int& itf);
// Interfaces in enumeration order.
std::vector<std::pair<std::shared_ptr<Device>, int>> Enumerate();
hid_device_* RegisterHandle(std::shared_ptr<Device> device, int itf, std::uint64_t generation);
// Marks the handle closed and returns its device; null (and a violation) when
// it was not open.
std::shared_ptr<Device> CloseHandle(hid_device* dev);
void RecordViolation(std::string what, std::string path, std::string call);
// Plugs the HIDSIM_DEVICES list once, unless the control API came first.
void EnsureStarted();
// Whether the control API has changed the bus.
bool Touched();
// Registers the models built into hidsim (models.cpp).
void RegisterBuiltinModels();

}  // namespace detail
}  // namespace hidsim
