#include <windows.h>

#include <vector>

#include "service/service_control.h"

namespace halcy {
namespace {

// The dispatcher calls plain functions; the process has one service, so the
// functions it was given wait here.
ServiceMainFunction serviceEntry = nullptr;
ControlHandlerFunction controlHandler = nullptr;

void WINAPI ServiceMainTrampoline(DWORD argc, LPWSTR* argv) {
  if (serviceEntry) serviceEntry(argc, argv);
}

void WINAPI ControlHandlerTrampoline(DWORD control) {
  if (controlHandler) controlHandler(control);
}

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
    const BOOL ran = StartServiceCtrlDispatcherW(table);
    const DWORD error = ran ? 0 : GetLastError();
    serviceEntry = nullptr;
    return error;
  }

  std::uint32_t RegisterControlHandler(const std::wstring& name, ControlHandlerFunction handler,
                                       ServiceStatusHandle& handle) override {
    controlHandler = handler;
    SERVICE_STATUS_HANDLE registered =
        RegisterServiceCtrlHandlerW(name.c_str(), &ControlHandlerTrampoline);
    if (!registered) return GetLastError();
    handle = registered;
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
