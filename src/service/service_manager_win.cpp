#include <windows.h>

#include "service/service_manager.h"

namespace halcy {
namespace {

ServiceStatus FromPlatform(const SERVICE_STATUS& s) {
  return {s.dwServiceType,
          s.dwCurrentState,
          s.dwControlsAccepted,
          s.dwWin32ExitCode,
          s.dwServiceSpecificExitCode,
          s.dwCheckPoint,
          s.dwWaitHint};
}

class WinInstalledService : public InstalledService {
 public:
  explicit WinInstalledService(SC_HANDLE service) : service_(service) {}
  ~WinInstalledService() override { CloseServiceHandle(service_); }
  WinInstalledService(const WinInstalledService&) = delete;
  WinInstalledService& operator=(const WinInstalledService&) = delete;

  std::uint32_t Stop(ServiceStatus& status) override {
    SERVICE_STATUS reported{};
    if (!ControlService(service_, SERVICE_CONTROL_STOP, &reported)) return GetLastError();
    status = FromPlatform(reported);
    return 0;
  }

  std::uint32_t QueryStatus(ServiceStatus& status) override {
    SERVICE_STATUS reported{};
    if (!QueryServiceStatus(service_, &reported)) return GetLastError();
    status = FromPlatform(reported);
    return 0;
  }

  std::uint32_t Delete() override { return DeleteService(service_) ? 0 : GetLastError(); }

 private:
  SC_HANDLE service_;
};

class WinManagerConnection : public ServiceManagerConnection {
 public:
  explicit WinManagerConnection(SC_HANDLE manager) : manager_(manager) {}
  ~WinManagerConnection() override { CloseServiceHandle(manager_); }
  WinManagerConnection(const WinManagerConnection&) = delete;
  WinManagerConnection& operator=(const WinManagerConnection&) = delete;

  std::uint32_t CreateService(const ServiceConfig& config,
                              std::unique_ptr<InstalledService>& service) override {
    const std::wstring command = QuotedCommand(config.programPath);
    // No load-order group, no tag, no dependencies (an empty list), no password.
    SC_HANDLE created = CreateServiceW(
        manager_, config.serviceName.c_str(), config.displayName.c_str(), config.desiredAccess,
        config.serviceType, config.startType, config.errorControl, command.c_str(), nullptr,
        nullptr, L"", config.account.c_str(), nullptr);
    if (!created) return GetLastError();
    service = std::make_unique<WinInstalledService>(created);
    return 0;
  }

  std::uint32_t OpenService(const std::wstring& serviceName, std::uint32_t access,
                            std::unique_ptr<InstalledService>& service) override {
    SC_HANDLE opened = OpenServiceW(manager_, serviceName.c_str(), access);
    if (!opened) return GetLastError();
    service = std::make_unique<WinInstalledService>(opened);
    return 0;
  }

 private:
  SC_HANDLE manager_;
};

class WinServiceManager : public ServiceManager {
 public:
  std::uint32_t ModuleFileName(std::wstring& path) override {
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    if (length == 0) return GetLastError();
    // A cut name would install a command that runs something else.
    if (length >= MAX_PATH) return ERROR_INSUFFICIENT_BUFFER;
    path.assign(buffer, length);
    return 0;
  }

  std::uint32_t OpenManager(std::uint32_t access,
                            std::unique_ptr<ServiceManagerConnection>& manager) override {
    SC_HANDLE opened = OpenSCManagerW(nullptr, nullptr, access);
    if (!opened) return GetLastError();
    manager = std::make_unique<WinManagerConnection>(opened);
    return 0;
  }

  void Sleep(std::chrono::milliseconds duration) override {
    ::Sleep(static_cast<DWORD>(duration.count()));
  }
};

}  // namespace

std::unique_ptr<ServiceManager> MakeServiceManager() {
  return std::make_unique<WinServiceManager>();
}

}  // namespace halcy
