#include "service/installer.h"

#include <algorithm>

#include "service/hc_service.h"
#include "service/text.h"

namespace halcy {
namespace {

constexpr std::chrono::milliseconds kStopPollInterval{1000};
constexpr wchar_t kServiceAccount[] = L"NT AUTHORITY\\LocalService";

std::wstring FailureLine(const std::wstring& operation, std::uint32_t code) {
  return operation + L" failed w/err " + Hex8(code) + L"\n";
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Restarts a service that failed twice, 5 s after each failure, then leaves
// it stopped; a day without a failure counts from zero again.
constexpr std::chrono::milliseconds kRestartDelay{5000};
constexpr std::uint32_t kFailureResetSeconds = 24 * 60 * 60;
constexpr std::uint32_t kServiceSidUnrestricted = 1;

std::wstring RefusedLocationText(const std::wstring& path, const std::wstring& folder) {
  return std::wstring(kServiceName) + L" is not installed: " + path +
         L" is not in a folder only administrators may write, so another user could replace "
         L"the program or hidapi.dll. Install it with the MSI, or copy both into a folder under " +
         folder + L" and run -install from there.\n";
}

}  // namespace

std::wstring QuotedCommand(const std::wstring& programPath) { return L"\"" + programPath + L"\""; }

bool IsInsideFolder(std::wstring_view path, std::wstring_view folder) {
  while (!folder.empty() && IsSeparator(folder.back())) folder.remove_suffix(1);
  if (folder.empty() || path.size() <= folder.size() + 1) return false;
  if (!EqualsIgnoringCase(path.substr(0, folder.size()), folder)) return false;
  if (!IsSeparator(path[folder.size()])) return false;
  std::wstring_view rest = path.substr(folder.size() + 1);
  // Each step below the folder must be a name: "x\..\..\Users" leaves it.
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(L'\\'), rest.find(L'/'));
    const std::wstring_view step = rest.substr(0, end);
    if (step.empty() || step == L"." || step == L"..") return false;
    if (end == std::wstring_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return true;
}

ServiceConfig InstalledServiceConfig(const std::wstring& programPath) {
  ServiceConfig config;
  config.serviceName = kServiceName;
  config.displayName = kServiceDisplayName;
  // Query for the report; change-config for the settings below, and start
  // for the restart among them; delete to take back a service whose settings
  // could not all be made.
  config.desiredAccess =
      kServiceQueryStatus | kServiceChangeConfig | kServiceStart | kServiceDelete;
  config.serviceType = kServiceOwnProcess;
  config.startType = kStartAutomatic;
  config.errorControl = kErrorControlNormal;
  config.programPath = programPath;
  config.account = kServiceAccount;
  config.description =
      L"Serves the Halcy keyboards to the applications on this computer: "
      L"lighting, keys and firmware updates. Stopping it leaves the keyboards as they are.";
  // Keyboards work without it until the desktop is up; it need not slow the boot.
  config.delayedStart = true;
  // The pipe grants its full access to this SID rather than to every service
  // that runs as LocalService, and so does the state folder.
  config.sidType = kServiceSidUnrestricted;
  // SeChangeNotifyPrivilege: to reach a file through folders it may not
  // list (Windows keeps it anyway; listed so that the list is complete).
  // SeImpersonatePrivilege: to act as the pipe's client when opening the
  // client's firmware file. Nothing else: no audit, token, quota, clock,
  // shutdown or global-object privilege is used.
  config.requiredPrivileges = {L"SeChangeNotifyPrivilege", L"SeImpersonatePrivilege"};
  config.failureActions = {{FailureActionType::Restart, kRestartDelay},
                           {FailureActionType::Restart, kRestartDelay},
                           {FailureActionType::None, std::chrono::milliseconds{0}}};
  config.failureResetSeconds = kFailureResetSeconds;
  // The service stops itself with an error code when its pipe server or
  // watcher ends; that is a failure too.
  config.failureActionsOnErrorExit = true;
  return config;
}

void InstallCommand(ServiceManager& manager, Console& console) {
  std::wstring path;
  if (std::uint32_t e = manager.ModuleFileName(path); e != 0) {
    console.Print(FailureLine(L"GetModuleFileName", e));
    return;
  }

  if (const std::vector<std::wstring> folders = manager.AdministratorFolders(); !folders.empty()) {
    const bool inside = std::any_of(folders.begin(), folders.end(),
                                    [&](const std::wstring& f) { return IsInsideFolder(path, f); });
    if (!inside) {
      console.Print(RefusedLocationText(path, folders.front()));
      return;
    }
  }

  std::unique_ptr<ServiceManagerConnection> connection;
  if (std::uint32_t e = manager.OpenManager(kManagerConnect | kManagerCreateService, connection);
      e != 0) {
    console.Print(FailureLine(L"OpenSCManager", e));
    return;
  }

  const ServiceConfig config = InstalledServiceConfig(path);
  std::unique_ptr<InstalledService> service;
  if (std::uint32_t e = connection->CreateService(config, service); e != 0) {
    console.Print(FailureLine(L"CreateService", e));
  } else if (std::wstring step; (e = service->Configure(config, step)) != 0) {
    // A service without its SID, privileges or restarts is not what was
    // asked for: take it back, so that -install can simply be run again.
    console.Print(FailureLine(step, e));
    if (std::uint32_t d = service->Delete(); d != 0) {
      console.Print(FailureLine(L"DeleteService", d));
    } else {
      console.Print(std::wstring(kServiceName) + L" is not installed.\n");
    }
  } else {
    // Without the source the entries still arrive, only without their text.
    if (std::uint32_t s = manager.RegisterEventSource(kServiceName, path); s != 0) {
      console.Print(FailureLine(L"RegisterEventSource", s));
    }
    console.Print(std::wstring(kServiceName) + L" is installed.\n");
  }
  // The handles close here: the manager first, then the service.
  connection.reset();
  service.reset();
}

bool ConfigureCommand(ServiceManager& manager, Console& console) {
  std::wstring path;
  if (std::uint32_t e = manager.ModuleFileName(path); e != 0) {
    console.Print(FailureLine(L"GetModuleFileName", e));
    return false;
  }
  std::unique_ptr<ServiceManagerConnection> connection;
  if (std::uint32_t e = manager.OpenManager(kManagerConnect, connection); e != 0) {
    console.Print(FailureLine(L"OpenSCManager", e));
    return false;
  }
  std::unique_ptr<InstalledService> service;
  if (std::uint32_t e = connection->OpenService(
          kServiceName, kServiceQueryStatus | kServiceChangeConfig | kServiceStart, service);
      e != 0) {
    console.Print(FailureLine(L"OpenService", e));
    return false;
  }
  std::wstring step;
  if (std::uint32_t e = service->Configure(InstalledServiceConfig(path), step); e != 0) {
    console.Print(FailureLine(step, e));
    return false;
  }
  console.Print(std::wstring(kServiceName) + L" is configured.\n");
  return true;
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
    if (std::uint32_t s = manager.RemoveEventSource(kServiceName); s != 0) {
      console.Print(FailureLine(L"RemoveEventSource", s));
    }
    console.Print(std::wstring(kServiceName) + L" is removed.\n");
  }
  connection.reset();
  service.reset();
}

}  // namespace halcy
