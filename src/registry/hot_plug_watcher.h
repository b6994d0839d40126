#pragma once

#include <memory>

namespace halcy {

class DeviceRegistry;

// Runs a rescan whenever a HID interface arrives or has been removed.
class HotPlugWatcher {
 public:
  explicit HotPlugWatcher(DeviceRegistry& registry);
  ~HotPlugWatcher();
  HotPlugWatcher(const HotPlugWatcher&) = delete;
  HotPlugWatcher& operator=(const HotPlugWatcher&) = delete;

  // The thread function: 0 when it ends after Close(), -1 when it cannot start.
  int RunHotPlugWatcher();
  // From the stop sequence: ends RunHotPlugWatcher.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halcy
