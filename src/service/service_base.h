#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "service/event_log.h"
#include "service/service_control.h"

namespace halcy {

// The two failure kinds of the service host: an error-code failure is the
// bare 32-bit code thrown; every other exception is an other failure.
using ErrorCode = std::uint32_t;
[[noreturn]] inline void RaiseErrorCode(ErrorCode code) { throw code; }

// The event-log text of a failed operation: "%s failed w/err 0x%08lx" in a
// buffer of 260 wide characters, so at most 259 of them.
inline constexpr std::size_t kFailureTextBuffer = 260;
std::wstring FormatFailure(const std::wstring& operation, ErrorCode code);

// A Windows-style service alone in its process: turns the manager's start and
// controls into the On* operations, reports each state change with check
// points, and writes failures to the event log under the service's name.
class CServiceBase {
 public:
  // `serviceName` is not owned and must outlive the object.
  CServiceBase(const wchar_t* serviceName, ServiceControl& control, EventLog& eventLog);
  virtual ~CServiceBase();
  CServiceBase(const CServiceBase&) = delete;
  CServiceBase& operator=(const CServiceBase&) = delete;

  virtual void OnStart(std::uint32_t argc, wchar_t** argv);
  virtual void OnStop();
  virtual void OnPause();
  virtual void OnContinue();
  virtual void OnShutdown();
  // After the system resumed (or its display came back): must return at
  // once, so the work goes elsewhere.
  virtual void OnSystemResume();

  void PerformStart(std::uint32_t argc, wchar_t** argv);
  void PerformStop();
  void PerformPause();
  void PerformContinue();
  void PerformShutdown();
  // The service's own stop after a part it cannot go on without has ended:
  // stop pending, OnStop, then stopped with `exitCode`, so that the manager's
  // failure actions run. Nothing when a stop is already on its way.
  void PerformStopAfterFailure(ErrorCode exitCode);
  // Calls OnSystemResume when the event means a resume (ResumeFilter).
  void PerformPowerEvent(std::uint32_t eventType, std::uint32_t eventData);

  // Sets state and exit code, applies the check-point rule and sends the
  // report, as one step.
  void ReportStatus(std::uint32_t state, std::uint32_t exitCode = 0);
  void LogEvent(const std::wstring& message, std::uint16_t type, EventId id);
  void LogFailure(const std::wstring& operation, ErrorCode code);

  const wchar_t* ServiceName() const { return serviceName_; }
  // The wait hints of the start-pending and stop-pending reports: how long
  // OnStart and OnStop may take at most. Other reports carry 0.
  void SetWaitHints(std::chrono::milliseconds start, std::chrono::milliseconds stop);
  // The status last reported.
  ServiceStatus Status() const;

 private:
  friend bool RunDispatcher(CServiceBase& service, ErrorCode& error);
  friend void ServiceEntry(std::uint32_t argc, wchar_t** argv);

  // Reports `state` only while the service is still in `expected`.
  void ReportStatusFrom(std::uint32_t expected, std::uint32_t state);
  // Reports stop pending unless a stop is under way or done; `previous` is
  // the state before it.
  bool BeginStop(std::uint32_t& previous);
  void SendStatusLocked(std::uint32_t state, std::uint32_t exitCode);

  const wchar_t* serviceName_;
  ServiceStatus serviceStatus_;
  ServiceStatusHandle statusHandle_ = nullptr;
  ServiceControl& control_;
  EventLog& eventLog_;
  // One service per process, so this is the process's counter; never reset.
  std::uint32_t nextCheckPoint_ = 1;
  std::uint32_t startWaitHint_ = 0;
  std::uint32_t stopWaitHint_ = 0;
  ResumeFilter resumeFilter_;  // under statusLock_
  mutable std::mutex statusLock_;
};

// Makes `service` the process's one service and runs the dispatcher; blocks
// until the service has stopped. False when the dispatcher cannot run, with
// the reason in `error`.
bool RunDispatcher(CServiceBase& service, ErrorCode& error);
// The service main function and the control handler the dispatcher calls.
void ServiceEntry(std::uint32_t argc, wchar_t** argv);
void ControlHandler(std::uint32_t control, std::uint32_t eventType, std::uint32_t eventData);

}  // namespace halcy
