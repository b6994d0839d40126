#include "service/installer.h"

#include "service/hc_service.h"
#include "service/text.h"

namespace halcy {
namespace {

constexpr std::chrono::milliseconds kStopPollInterval{1000};
constexpr wchar_t kServiceAccount[] = L"NT AUTHORITY\\LocalService";

std::wstring FailureLine(const wchar_t* operation, std::uint32_t code) {
  return std::wstring(operation) + L" failed w/err " + Hex8(code) + L"\n";
}

}  // namespace

std::wstring QuotedCommand(const std::wstring& programPath) { return L"\"" + programPath + L"\""; }

void InstallCommand(ServiceManager& manager, Console& console) {
  std::wstring path;
  if (std::uint32_t e = manager.ModuleFileName(path); e != 0) {
    console.Print(FailureLine(L"GetModuleFileName", e));
    return;
  }

  std::unique_ptr<ServiceManagerConnection> connection;
  if (std::uint32_t e = manager.OpenManager(kManagerConnect | kManagerCreateService, connection);
      e != 0) {
    console.Print(FailureLine(L"OpenSCManager", e));
    return;
  }

  ServiceConfig config;
  config.serviceName = kServiceName;
  config.displayName = kServiceDisplayName;
  config.desiredAccess = kServiceQueryStatus;
  config.serviceType = kServiceOwnProcess;
  config.startType = kStartAutomatic;
  config.errorControl = kErrorControlNormal;
  config.programPath = path;
  config.account = kServiceAccount;

  std::unique_ptr<InstalledService> service;
  if (std::uint32_t e = connection->CreateService(config, service); e != 0) {
    console.Print(FailureLine(L"CreateService", e));
  } else {
    console.Print(std::wstring(kServiceName) + L" is installed.\n");
  }
  // The handles close here: the manager first, then the service.
  connection.reset();
  service.reset();
}

void DeleteCommand(ServiceManager& manager, Console& console) {
  std::unique_ptr<ServiceManagerConnection> connection;
  if (std::uint32_t e = manager.OpenManager(kManagerConnect, connection); e != 0) {
    console.Print(FailureLine(L"OpenSCManager", e));
    return;
  }

  std::unique_ptr<InstalledService> service;
  if (std::uint32_t e = connection->OpenService(
          kServiceName, kServiceStop | kServiceQueryStatus | kServiceDelete, service);
      e != 0) {
    console.Print(FailureLine(L"OpenService", e));
    return;
  }

  ServiceStatus status{};
  if (service->Stop(status) == 0) {
    console.Print(L"Stopping " + std::wstring(kServiceName) + L".");
    manager.Sleep(kStopPollInterval);
    // A failed query leaves the state last known: the previous query's, or
    // the one the stop request returned.
    ServiceStatus queried{};
    while (service->QueryStatus(queried) == 0) {
      status = queried;
      if (status.currentState != ServiceStopPending) break;
      console.Print(L".");
      manager.Sleep(kStopPollInterval);
    }
    if (status.currentState == ServiceStopped) {
      console.Print(L"\n" + std::wstring(kServiceName) + L" is stopped.\n");
    } else {
      console.Print(L"\n" + std::wstring(kServiceName) + L" failed to stop.\n");
    }
  }

  if (std::uint32_t e = service->Delete(); e != 0) {
    console.Print(FailureLine(L"DeleteService", e));
  } else {
    console.Print(std::wstring(kServiceName) + L" is removed.\n");
  }
  connection.reset();
  service.reset();
}

}  // namespace halcy
