/*
 * Hosts one service: RunDispatcher publishes it in activeService and blocks in the dispatcher,
 * ServiceEntry registers the control handler and starts the service, and ControlHandler routes
 * later controls to the Perform methods. These wrap the On hooks in status reports and turn
 * exceptions into event-log entries, usually with a fallback state. The status, the check-point
 * counter and the resume filter are guarded by statusLock_, which is released before a hook runs,
 * so a hook may report status itself.
 */
#include "service/service_base.h"

#include "service/text.h"

namespace halcy {
namespace {

// The process's one service while the dispatcher runs.
CServiceBase* activeService = nullptr;

// ServicePaused counts here too, although it is not a pending state.
bool CarriesCheckPoint(std::uint32_t state) {
  return state != ServiceRunning && state != ServiceStopped;
}

}  // namespace

std::wstring FormatFailure(const std::wstring& operation, ErrorCode code) {
  std::wstring text = operation + L" failed w/err " + Hex8(code);
  // The cut falls on the end, so a very long operation name loses its code; the 260th place is
  // left for the terminator.
  if (text.size() > kFailureTextBuffer - 1) text.resize(kFailureTextBuffer - 1);
  return text;
}

CServiceBase::CServiceBase(const wchar_t* serviceName, ServiceControl& control, EventLog& eventLog)
    : serviceName_(serviceName), control_(control), eventLog_(eventLog) {
  serviceStatus_.serviceType = kServiceOwnProcess;
  serviceStatus_.currentState = ServiceStartPending;
  // Stop and shutdown, and power events for the lighting after a resume.
  serviceStatus_.controlsAccepted = kAcceptStop | kAcceptShutdown | kAcceptPowerEvent;
}

CServiceBase::~CServiceBase() = default;

// The defaults do nothing, so a control without an override still goes through its state reports.
void CServiceBase::OnStart(std::uint32_t, wchar_t**) {}
void CServiceBase::OnStop() {}
void CServiceBase::OnPause() {}
void CServiceBase::OnContinue() {}
void CServiceBase::OnShutdown() {}
void CServiceBase::OnSystemResume() {}

void CServiceBase::PerformPowerEvent(std::uint32_t eventType, std::uint32_t eventData) {
  bool resumed = false;
  {
    std::lock_guard lock(statusLock_);
    // The filter remembers the last display state, so events must reach it one at a time: display
    // 0 followed by 1 is a resume, but a first event of 1 is not.
    resumed = resumeFilter_.Resumed(eventType, eventData);
  }
  if (!resumed) return;
  try {
    OnSystemResume();
  } catch (...) {
    // Only the lighting's replay is lost; the service goes on.
  }
}

void CServiceBase::PerformStart(std::uint32_t argc, wchar_t** argv) {
  try {
    ReportStatus(ServiceStartPending);
    OnStart(argc, argv);
    // A stop that came in while OnStart ran owns the state from then on.
    ReportStatusFrom(ServiceStartPending, ServiceRunning);
  } catch (ErrorCode e) {
    // This handler matches a thrown std::uint32_t exactly; an int or a std::exception goes to the
    // next one, which has no code to report.
    LogFailure(L"Service Start", e);
    ReportStatus(ServiceStopped, e);
  } catch (...) {
    LogEvent(L"Service failed to start.", EventTypeError, EventSequenceError);
    ReportStatus(ServiceStopped);
  }
}

void CServiceBase::PerformStop() {
  std::uint32_t originalState = 0;
  // A second stop (a signal after the control, or after the service's own
  // stop began) would run OnStop twice.
  if (!BeginStop(originalState)) return;
  try {
    OnStop();
    ReportStatus(ServiceStopped);
  } catch (ErrorCode e) {
    LogFailure(L"Service Stop", e);
    // Going back to the earlier state also lets a later stop try again, since BeginStop refuses
    // only stop pending and stopped.
    ReportStatus(originalState);
  } catch (...) {
    LogEvent(L"Service failed to stop.", EventTypeError, EventSequenceError);
    ReportStatus(originalState);
  }
}

void CServiceBase::PerformStopAfterFailure(ErrorCode exitCode) {
  std::uint32_t originalState = 0;
  if (!BeginStop(originalState)) return;
  try {
    OnStop();
  } catch (ErrorCode e) {
    LogFailure(L"Service Stop", e);
  } catch (...) {
    LogEvent(L"Service failed to stop.", EventTypeError, EventSequenceError);
  }
  // Stopped in every case: what failed cannot be served on, and the
  // manager's restart needs the stop.
  ReportStatus(ServiceStopped, exitCode);
}

bool CServiceBase::BeginStop(std::uint32_t& previous) {
  // Test and change share one lock, so of two stops arriving together just one gets true and runs
  // OnStop.
  std::lock_guard lock(statusLock_);
  previous = serviceStatus_.currentState;
  if (previous == ServiceStopPending || previous == ServiceStopped) return false;
  SendStatusLocked(ServiceStopPending, 0);
  return true;
}

// A hint is read when a pending report is sent, so the start hint must be set before PerformStart
// to be of use.
void CServiceBase::SetWaitHints(std::chrono::milliseconds start, std::chrono::milliseconds stop) {
  std::lock_guard lock(statusLock_);
  startWaitHint_ = static_cast<std::uint32_t>(start.count());
  stopWaitHint_ = static_cast<std::uint32_t>(stop.count());
}

// Unlike a stop, the fallback is fixed and not remembered: a failed pause reports running, and a
// failed continue reports paused.
void CServiceBase::PerformPause() {
  try {
    ReportStatus(ServicePausePending);
    OnPause();
    ReportStatus(ServicePaused);
  } catch (ErrorCode e) {
    LogFailure(L"Service Pause", e);
    ReportStatus(ServiceRunning);
  } catch (...) {
    LogEvent(L"Service failed to pause.", EventTypeError, EventSequenceError);
    ReportStatus(ServiceRunning);
  }
}

void CServiceBase::PerformContinue() {
  try {
    ReportStatus(ServiceContinuePending);
    OnContinue();
    ReportStatus(ServiceRunning);
  } catch (ErrorCode e) {
    LogFailure(L"Service Continue", e);
    ReportStatus(ServicePaused);
  } catch (...) {
    LogEvent(L"Service failed to resume.", EventTypeError, EventSequenceError);
    ReportStatus(ServicePaused);
  }
}

// No pending report comes first, and when OnShutdown throws, the failure is logged and the last
// reported state stands.
void CServiceBase::PerformShutdown() {
  try {
    OnShutdown();
    ReportStatus(ServiceStopped);
  } catch (ErrorCode e) {
    LogFailure(L"Service Shutdown", e);
  } catch (...) {
    LogEvent(L"Service failed to shut down.", EventTypeError, EventSequenceError);
  }
}

void CServiceBase::ReportStatus(std::uint32_t state, std::uint32_t exitCode) {
  std::lock_guard lock(statusLock_);
  SendStatusLocked(state, exitCode);
}

void CServiceBase::ReportStatusFrom(std::uint32_t expected, std::uint32_t state) {
  std::lock_guard lock(statusLock_);
  // Holding the lock across test and report keeps a stop from slipping in between and being
  // overwritten by running.
  if (serviceStatus_.currentState == expected) SendStatusLocked(state, 0);
}

// The caller must hold statusLock_. The report is sent under it as well, so reports leave in the
// order in which the state changed.
void CServiceBase::SendStatusLocked(std::uint32_t state, std::uint32_t exitCode) {
  serviceStatus_.currentState = state;
  serviceStatus_.win32ExitCode = exitCode;
  serviceStatus_.waitHint = state == ServiceStartPending  ? startWaitHint_
                            : state == ServiceStopPending ? stopWaitHint_
                                                          : 0;
  // The counter moves only when a check point is used: start pending sends 1, running 0, stop
  // pending 2, stopped 0.
  serviceStatus_.checkPoint = CarriesCheckPoint(state) ? nextCheckPoint_++ : 0;
  control_.SetStatus(statusHandle_, serviceStatus_);
}

ServiceStatus CServiceBase::Status() const {
  std::lock_guard lock(statusLock_);
  // Returns a copy made under the lock, so its state and exit code belong to the same report.
  return serviceStatus_;
}

void CServiceBase::LogEvent(const std::wstring& message, std::uint16_t type, EventId id) {
  std::unique_ptr<EventSource> source = eventLog_.OpenSource(serviceName_);
  // Without a source the message is dropped, so logging never hides the failure being handled
  // here.
  if (!source) return;
  source->Report(type, id, serviceName_, message);
}

void CServiceBase::LogFailure(const std::wstring& operation, ErrorCode code) {
  LogEvent(FormatFailure(operation, code), EventTypeError, EventSequenceFailed);
}

bool RunDispatcher(CServiceBase& service, ErrorCode& error) {
  // The dispatcher is given a plain function with no object, so this pointer must be set before it
  // runs; once cleared, a late callback finds null and does nothing.
  activeService = &service;
  error = service.control_.StartDispatcher(service.serviceName_, &ServiceEntry);
  activeService = nullptr;
  return error == 0;
}

void ServiceEntry(std::uint32_t argc, wchar_t** argv) {
  CServiceBase* service = activeService;
  if (service == nullptr) return;
  ServiceStatusHandle handle = nullptr;
  // Registration comes before PerformStart because every status report needs the handle it yields.
  const ErrorCode e =
      service->control_.RegisterControlHandler(service->serviceName_, &ControlHandler, handle);
  if (e != 0) {
    // Without a status handle nothing can be reported: say why and end.
    service->LogFailure(L"Service Registration", e);
    service->control_.EndProcess(e);
    return;
  }
  {
    // The handler is registered by now, so a control may already be reporting on another thread
    // while the handle is stored.
    std::lock_guard lock(service->statusLock_);
    service->statusHandle_ = handle;
  }
  service->PerformStart(argc, argv);
}

// Each operation runs to its end on the calling thread, so a stop returns only after OnStop has;
// unknown controls are ignored.
void ControlHandler(std::uint32_t control, std::uint32_t eventType, std::uint32_t eventData) {
  CServiceBase* service = activeService;
  if (service == nullptr) return;
  switch (control) {
    case ControlStop:
      service->PerformStop();
      break;
    case ControlPause:
      service->PerformPause();
      break;
    case ControlContinue:
      service->PerformContinue();
      break;
    case ControlShutdown:
      service->PerformShutdown();
      break;
    case ControlPowerEvent:
      service->PerformPowerEvent(eventType, eventData);
      break;
    default:
      break;
  }
}

}  // namespace halcy
