#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace halcy {

class DeviceRegistry;

// What the platform says happened to a HID interface.
enum class HotPlugEvent {
  Arrival,
  Removal,
  // udev applied its rules to a node again (udevadm trigger): its access may
  // now let an open succeed that failed before.
  Changed,
  Other,
};

// An arrival, a completed removal or a change of a node's rules can change
// what a scan finds; nothing else does.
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

  // The thread function: 0 when it ends after Close(), -1 when it cannot
  // start or fails later (LastError() says why). `watching`, when given, runs
  // on this thread as soon as events are received and before the first is
  // handled, so a scan run there misses nothing plugged meanwhile.
  int RunHotPlugWatcher(const std::function<void()>& watching = {});
  // From the stop sequence: ends RunHotPlugWatcher. Safe before, during and
  // after the run.
  void Close();
  // Why the run failed, with the system's error text; empty when it did not.
  std::string LastError() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halcy
