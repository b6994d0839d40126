#pragma once

#include <functional>
#include <memory>
#include <string>

namespace halcy {

// Calls `resumed` on its own thread each time the system has woken from
// sleep. Linux: logind's PrepareForSleep(false) on the system bus. Windows:
// nothing; the service's control handler takes the power events instead.
class SleepWatcher {
 public:
  // `busAddress` (Linux): the bus to listen on; empty for the system bus,
  // which DBUS_SYSTEM_BUS_ADDRESS can point elsewhere. Unused on Windows.
  explicit SleepWatcher(std::function<void()> resumed, std::string busAddress = {});
  ~SleepWatcher();
  SleepWatcher(const SleepWatcher&) = delete;
  SleepWatcher& operator=(const SleepWatcher&) = delete;

  // The thread function: 0 when it ends after Close() (at once on Windows),
  // -1 when it cannot listen (no bus); the service then goes on without it.
  int Run();
  // Ends Run(). Safe before, during and after it.
  void Close();
  // Why Run() returned -1: the step and the system's text. Read after Run().
  std::string LastError() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halcy
