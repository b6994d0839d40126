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
  // The system's power changed; the event type and data say how.
  ControlPowerEvent = 13,
};

// Power event types (the platform's PBT_ values) and what the data means.
inline constexpr std::uint32_t kPowerResumeSuspend = 0x7;     // resumed, a user is there
inline constexpr std::uint32_t kPowerResumeAutomatic = 0x12;  // resumed, with or without one
// The display's state changed; the data is 0 off, 1 on, 2 dimmed.
inline constexpr std::uint32_t kPowerDisplayState = 0x8013;

// Whether a power event means the keyboards may have lost what they were
// told: a resume from sleep or hibernation, or the display back after it was
// off (a Modern Standby system sleeps with the display off and does not
// resume). The first display report, sent when the service registers for
// them, only sets the state.
class ResumeFilter {
 public:
  bool Resumed(std::uint32_t eventType, std::uint32_t eventData);

 private:
  bool displayKnown_ = false;
  std::uint32_t display_ = 0;
};

inline constexpr std::uint32_t kServiceOwnProcess = 0x10;
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;
inline constexpr std::uint32_t kAcceptPowerEvent = 0x40;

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
// `eventType` and `eventData` are 0 but for ControlPowerEvent.
using ControlHandlerFunction = void (*)(std::uint32_t control, std::uint32_t eventType,
                                        std::uint32_t eventData);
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
