#include <windows.h>
// Power setting notifications; after <windows.h>.
#include <powrprof.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "service/service_control.h"

namespace halcy {
namespace {

// The dispatcher calls plain functions; the process has one service, so the
// functions it was given wait here.
ServiceMainFunction serviceEntry = nullptr;
ControlHandlerFunction controlHandler = nullptr;

// Controls are handled in arrival order on a thread of their own, and the
// dispatcher's call returns at once: while it runs, the dispatcher holds a
// lock that ending the hot-plug window needs (Wine), so a stop run inside it
// waited for its thread time-out.
class ControlThread {
 public:
  void Start() {
    std::lock_guard lock(mutex_);
    ending_ = false;
    thread_ = std::thread([this] { Run(); });
  }
  void Post(DWORD control, DWORD eventType = 0, DWORD eventData = 0) {
    std::lock_guard lock(mutex_);
    controls_.push_back({control, eventType, eventData});
    changed_.notify_all();
  }
  // Lets a control in progress (the stop that sent the final report) finish
  // and drops the rest.
  void End() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    controls_.clear();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return ending_ || !controls_.empty(); });
      // Once the dispatcher has returned the service has stopped: what is
      // still queued has nothing left to act on.
      if (ending_) return;
      const Control control = controls_.front();
      controls_.pop_front();
      lock.unlock();
      if (controlHandler) controlHandler(control.code, control.eventType, control.eventData);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  struct Control {
    DWORD code;
    DWORD eventType;
    DWORD eventData;
  };
  std::deque<Control> controls_;
  bool ending_ = false;
  std::thread thread_;
};

ControlThread controlThread;

void WINAPI ServiceMainTrampoline(DWORD argc, LPWSTR* argv) {
  if (serviceEntry) serviceEntry(argc, argv);
}

// Power events carry their data only for the length of this call: the
// display's state is read here, and the handler itself runs later, on the
// control thread, so nothing here waits.
DWORD WINAPI ControlHandlerTrampoline(DWORD control, DWORD eventType, LPVOID eventData, LPVOID) {
  if (control == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
  if (control != SERVICE_CONTROL_POWEREVENT) {
    controlThread.Post(control);
    return NO_ERROR;
  }
  if (eventType == PBT_POWERSETTINGCHANGE) {
    const auto* setting = static_cast<const POWERBROADCAST_SETTING*>(eventData);
    if (setting == nullptr || setting->DataLength < sizeof(DWORD)) return NO_ERROR;
    if (setting->PowerSetting != GUID_CONSOLE_DISPLAY_STATE &&
        setting->PowerSetting != GUID_MONITOR_POWER_ON) {
      return NO_ERROR;
    }
    DWORD state = 0;
    std::memcpy(&state, setting->Data, sizeof state);
    controlThread.Post(control, kPowerDisplayState, state);
    return NO_ERROR;
  }
  controlThread.Post(control, eventType);
  return NO_ERROR;
}

// The display's state, for Modern Standby: GUID_CONSOLE_DISPLAY_STATE where
// the system knows it (Windows 8 on), else GUID_MONITOR_POWER_ON.
HPOWERNOTIFY displayNotification = nullptr;

class WinServiceControl : public ServiceControl {
 public:
  std::uint32_t StartDispatcher(const std::wstring& name, ServiceMainFunction entry) override {
    serviceEntry = entry;
    std::vector<wchar_t> serviceName(name.begin(), name.end());
    serviceName.push_back(L'\0');
    const SERVICE_TABLE_ENTRYW table[] = {
        {serviceName.data(), &ServiceMainTrampoline},
        {nullptr, nullptr},
    };
    controlThread.Start();
    const BOOL ran = StartServiceCtrlDispatcherW(table);
    const DWORD error = ran ? 0 : GetLastError();
    controlThread.End();
    if (displayNotification) UnregisterPowerSettingNotification(displayNotification);
    displayNotification = nullptr;
    serviceEntry = nullptr;
    return error;
  }

  std::uint32_t RegisterControlHandler(const std::wstring& name, ControlHandlerFunction handler,
                                       ServiceStatusHandle& handle) override {
    controlHandler = handler;
    SERVICE_STATUS_HANDLE registered =
        RegisterServiceCtrlHandlerExW(name.c_str(), &ControlHandlerTrampoline, nullptr);
    if (!registered) return GetLastError();
    handle = registered;
    // Without it only a resume from sleep or hibernation puts lighting back.
    displayNotification = RegisterPowerSettingNotification(registered, &GUID_CONSOLE_DISPLAY_STATE,
                                                           DEVICE_NOTIFY_SERVICE_HANDLE);
    if (!displayNotification) {
      displayNotification = RegisterPowerSettingNotification(registered, &GUID_MONITOR_POWER_ON,
                                                             DEVICE_NOTIFY_SERVICE_HANDLE);
    }
    return 0;
  }

  // Called by the framework under its lock, so reports never interleave.
  bool SetStatus(ServiceStatusHandle handle, const ServiceStatus& status) override {
    SERVICE_STATUS report{};
    report.dwServiceType = status.serviceType;
    report.dwCurrentState = status.currentState;
    report.dwControlsAccepted = status.controlsAccepted;
    report.dwWin32ExitCode = status.win32ExitCode;
    report.dwServiceSpecificExitCode = status.serviceSpecificExitCode;
    report.dwCheckPoint = status.checkPoint;
    report.dwWaitHint = status.waitHint;
    return SetServiceStatus(static_cast<SERVICE_STATUS_HANDLE>(handle), &report) != FALSE;
  }

  void EndProcess(std::uint32_t exitCode) override { ExitProcess(exitCode); }

  // The manager reads the exit code from the final report.
  bool ExitCodeIsProcessStatus() const override { return false; }
};

}  // namespace

std::unique_ptr<ServiceControl> MakeServiceControl() {
  return std::make_unique<WinServiceControl>();
}

}  // namespace halcy
