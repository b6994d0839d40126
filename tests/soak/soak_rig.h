#pragma once
// A whole service in one process for the soak and the concurrency tests: a
// real pipe server on a socket of its own, the request handler, a registry
// over the emulated keyboards with the production drivers, and a hand on the
// bus that plugs and unplugs keyboards and rescans as the hot-plug watcher
// would.

#include <dirent.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "devices/driver_settings.h"
#include "halcy/settings.h"
#include "hidsim.h"
#include "registry/device_registry.h"
#include "registry/hot_plug_watcher.h"
#include "serving/pipe_server.h"
#include "serving/request_handler.h"
#include "support/socket_client.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HALCY_SANITIZER_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HALCY_SANITIZER_HEAP 1
#endif
#ifdef HALCY_SANITIZER_HEAP
#include <sanitizer/allocator_interface.h>
#endif

namespace halcy::soak {

// Bytes the program has allocated and not freed.
inline std::size_t HeapInUse() {
#ifdef HALCY_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks + mallinfo2().hblkhd;
#endif
}

// hidsim keeps a small record of every handle it ever gave out, for the
// life of the process. What one costs, measured on a scratch device, so that
// a bound on the heap can tell that from growth of the service's own.
inline double HidsimBytesPerHandle() {
  constexpr int kHandles = 200;
  auto probe =
      std::make_shared<hidsim::Device>(std::vector<hidsim::InterfaceInfo>{hidsim::MakeInterface(
                                           "hidsim/probe/0/2", 0x0001, 0x0001, 0xFF00, 0xFF00, 2)},
                                       std::make_shared<hidsim::Model>());
  hidsim::Bus::Instance().Plug(probe);
  hid_close(hid_open_path("hidsim/probe/0/2"));  // first use of the bus's tables
  const std::size_t before = HeapInUse();
  for (int i = 0; i < kHandles; ++i) hid_close(hid_open_path("hidsim/probe/0/2"));
  const std::size_t after = HeapInUse();
  hidsim::Bus::Instance().Unplug(probe);
  return after > before ? static_cast<double>(after - before) / kHandles : 0.0;
}

inline long ResidentKiB() {
  long pages = 0;
  long resident = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

inline int OpenFdCount() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// A size from the environment, for the scripts that run the soak longer.
inline int SizeFromEnvironment(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::max(0, std::atoi(text));
}

enum Model : int { Alto = 0, Basso = 1, Corvo = 2 };
inline constexpr const char* kModelNames[] = {"alto", "basso", "corvo"};
inline constexpr std::uint16_t kProductIds[] = {
    settings::kProductIdAlto1, settings::kProductIdBasso, settings::kProductIdCorvo};
// HID handles a listed keyboard holds: Alto and Corvo one, Basso two.
inline constexpr int kHandlesPerModel[] = {1, 2, 1};

using halcy::testing::TempDir;

// The three keyboards on the emulated bus. Each plug is a fresh emulated
// device at the same paths, as a keyboard pulled and put back: its id in the
// registry changes, and no emulator log grows without bound.
class Keyboards {
 public:
  Keyboards() {
    for (int m = 0; m < 3; ++m) Plug(static_cast<Model>(m));
  }

  void Plug(Model model) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = devices_[model];
    if (slot && slot->Plugged()) return;
    slot = hidsim::Bus::MakeDevice(kModelNames[model], 0);
    if (slot) hidsim::Bus::Instance().Plug(slot);
    seenPlugged_[model] = slot != nullptr;
  }
  void Unplug(Model model) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (devices_[model]) hidsim::Bus::Instance().Unplug(devices_[model]);
    seenPlugged_[model] = false;
  }
  // True once for a keyboard that went away by itself (a fault in the
  // middle of a call) since it was last looked at: the watcher would see
  // its removal now.
  bool WentAway(Model model) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!seenPlugged_[model] || !devices_[model] || devices_[model]->Plugged()) return false;
    seenPlugged_[model] = false;
    return true;
  }
  bool Plugged(Model model) {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_[model] && devices_[model]->Plugged();
  }
  // Unplugs the keyboard in the middle of its nth HID call from now.
  void UnplugDuringCall(Model model, int nth) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!devices_[model]) return;
    devices_[model]->Arm(hidsim::Fault{
        .call = hidsim::Call::Any, .nth = nth, .action = hidsim::Fault::Action::UnplugDuring});
  }
  // Drops the unplug-during-call faults that have not fired yet.
  void DisarmAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& d : devices_) {
      if (d) d->Disarm();
    }
  }
  void PlugAll() {
    for (int m = 0; m < 3; ++m) Plug(static_cast<Model>(m));
  }
  bool Available() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& d : devices_) {
      if (!d) return false;
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::array<std::shared_ptr<hidsim::Device>, 3> devices_;
  std::array<bool, 3> seenPlugged_{};
};

// The service's parts, wired as the keyboard service wires them.
class Service {
 public:
  explicit Service(std::chrono::milliseconds firmwarePause = std::chrono::milliseconds(0))
      : registry_(MakeDeviceFactory(Settings(firmwarePause, &stopping_))),
        handler_(registry_),
        server_(handler_, dir_.Path("halcy_pipe"), PipeServerOptions{.group = ""}) {}
  ~Service() { Stop(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The first scan, then the server thread.
  bool Start() {
    registry_.RescanDevices();
    if (!server_.Listen()) return false;
    thread_ = std::thread([this] { server_.RunPipeServer(); });
    return true;
  }
  // The watcher's reaction to a HID arrival or removal.
  void HotPlug(bool arrival) {
    HandleHotPlugEvent(arrival ? HotPlugEvent::Arrival : HotPlugEvent::Removal, registry_);
  }
  void Stop() {
    stopping_ = true;
    server_.Stop();
    if (thread_.joinable()) thread_.join();
    registry_.ClearDevices();
  }

  DeviceRegistry& Registry() { return registry_; }
  std::string Endpoint() const { return dir_.Path("halcy_pipe"); }
  std::string FirmwareFile() const { return dir_.Path("firmware.hex"); }
  const TempDir& Dir() const { return dir_; }

 private:
  static DriverSettings Settings(std::chrono::milliseconds pause,
                                 const std::atomic<bool>* stopping) {
    DriverSettings settings;
    settings.altoFirmwarePause = pause;
    settings.stopping = stopping;
    return settings;
  }

  TempDir dir_;
  std::atomic<bool> stopping_{false};
  DeviceRegistry registry_;
  RequestHandler handler_;
  PipeServer server_;
  std::thread thread_;
};

}  // namespace halcy::soak
