#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace halcy {

class DeviceRegistry;

// What the platform says happened to a HID interface.
enum class HotPlugEvent {
  Arrival,
  Removal,
  Other,
};

// An arrival or a completed removal changes what a scan finds; nothing else does.
bool EventRunsScan(HotPlugEvent event);
// Runs the rescan the event calls for; true when it ran one.
bool HandleHotPlugEvent(HotPlugEvent event, DeviceRegistry& registry);

// The udev action of a hidraw event ("add", "remove", "change", ...).
HotPlugEvent HotPlugEventFromUdevAction(std::string_view action);
// The event code of a device-change message (arrival 0x8000, removal
// complete 0x8004, ...).
HotPlugEvent HotPlugEventFromDeviceChange(std::uint32_t event);

// Runs a rescan whenever a HID interface arrives or has been removed.
class HotPlugWatcher {
 public:
  explicit HotPlugWatcher(DeviceRegistry& registry);
  ~HotPlugWatcher();
  HotPlugWatcher(const HotPlugWatcher&) = delete;
  HotPlugWatcher& operator=(const HotPlugWatcher&) = delete;

  // The thread function: 0 when it ends after Close(), -1 when it cannot start.
  int RunHotPlugWatcher();
  // From the stop sequence: ends RunHotPlugWatcher. Safe before, during and
  // after the run.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halcy
