#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace halcy {

// Service states and control codes carry the Windows values on every platform.
enum ServiceState : std::uint32_t {
  ServiceStopped = 1,
  ServiceStartPending = 2,
  ServiceStopPending = 3,
  ServiceRunning = 4,
  ServiceContinuePending = 5,
  ServicePausePending = 6,
  ServicePaused = 7,
};

enum ServiceControlCode : std::uint32_t {
  ControlStop = 1,
  ControlPause = 2,
  ControlContinue = 3,
  ControlInterrogate = 4,
  ControlShutdown = 5,
};

inline constexpr std::uint32_t kServiceOwnProcess = 0x10;
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;

// The seven values of a status report, in the platform's order.
struct ServiceStatus {
  std::uint32_t serviceType = 0;
  std::uint32_t currentState = 0;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
};

using ServiceMainFunction = void (*)(std::uint32_t argc, wchar_t** argv);
using ControlHandlerFunction = void (*)(std::uint32_t control);
using ServiceStatusHandle = void*;

// The service control manager as the service itself sees it: dispatcher,
// control handler and status reports. Windows: the service control
// dispatcher; Linux: the entry on its own thread, SIGTERM/SIGINT as stop,
// reports through sd_notify. Error codes are 0 for success, else the
// platform's code (GetLastError() or errno).
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;

  // Runs the dispatcher of the process's one service `name`: `entry` runs on
  // a thread of its own, controls reach the registered handler on the calling
  // thread. Returns once the service has reported stopped (0), or the error
  // code when the dispatcher cannot run.
  virtual std::uint32_t StartDispatcher(const std::wstring& name, ServiceMainFunction entry) = 0;
  // From the entry: where controls for `name` go.
  virtual std::uint32_t RegisterControlHandler(const std::wstring& name,
                                               ControlHandlerFunction handler,
                                               ServiceStatusHandle& handle) = 0;
  // Sends one report; the result is not looked at by the framework.
  virtual bool SetStatus(ServiceStatusHandle handle, const ServiceStatus& status) = 0;
  // Ends the process with `exitCode` without a status report, for a failure
  // no sequence can report. A fake returns; the platform does not.
  virtual void EndProcess(std::uint32_t exitCode) = 0;
  // True where the service's exit code becomes the process exit status
  // (Linux, for systemd); false where the manager reads it from the report.
  virtual bool ExitCodeIsProcessStatus() const = 0;
};

// The platform's dispatcher.
std::unique_ptr<ServiceControl> MakeServiceControl();

// An exit code as a process exit status: 0 stays 0, and no failure becomes 0.
int ProcessExitStatus(std::uint32_t exitCode);

}  // namespace halcy
