#include <windows.h>
// Known folders; after <windows.h>.
#include <knownfolders.h>
#include <shlobj.h>

#include <vector>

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

  std::uint32_t Configure(const ServiceConfig& config, std::wstring& step) override {
    const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + config.serviceName;
    // The command quoted, as CreateService was given it: an installer may
    // have written it bare, and a bare path with blanks runs C:\Program.exe
    // where one exists.
    const std::wstring command = QuotedCommand(config.programPath);
    if (!ChangeServiceConfigW(service_, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                              command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr)) {
      return Failed(step, L"ChangeServiceConfig");
    }
    std::wstring description = config.description;
    SERVICE_DESCRIPTIONW describe{description.data()};
    if (!Change(SERVICE_CONFIG_DESCRIPTION, &describe))
      return Failed(step, L"ChangeServiceConfig2 DESCRIPTION");

    SERVICE_DELAYED_AUTO_START_INFO delayed{config.delayedStart ? TRUE : FALSE};
    if (DWORD e = ChangeOrStore(SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed, key,
                                L"DelayedAutostart", DwordValue(delayed.fDelayedAutostart));
        e != 0) {
      return Failed(step, L"ChangeServiceConfig2 DELAYED_AUTO_START_INFO", e);
    }

    SERVICE_SID_INFO sid{config.sidType};
    if (DWORD e = ChangeOrStore(SERVICE_CONFIG_SERVICE_SID_INFO, &sid, key, L"ServiceSidType",
                                DwordValue(sid.dwServiceSidType));
        e != 0) {
      return Failed(step, L"ChangeServiceConfig2 SERVICE_SID_INFO", e);
    }

    // A list of names, each ended by a null, ended by one more.
    std::vector<wchar_t> privileges;
    for (const std::wstring& name : config.requiredPrivileges) {
      privileges.insert(privileges.end(), name.begin(), name.end());
      privileges.push_back(L'\0');
    }
    privileges.push_back(L'\0');
    SERVICE_REQUIRED_PRIVILEGES_INFOW required{privileges.data()};
    if (DWORD e = ChangeOrStore(SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &required, key,
                                L"RequiredPrivileges",
                                {REG_MULTI_SZ, reinterpret_cast<const BYTE*>(privileges.data()),
                                 static_cast<DWORD>(privileges.size() * sizeof(wchar_t))});
        e != 0) {
      return Failed(step, L"ChangeServiceConfig2 REQUIRED_PRIVILEGES_INFO", e);
    }

    std::vector<SC_ACTION> actions;
    for (const FailureAction& a : config.failureActions) {
      actions.push_back({a.type == FailureActionType::Restart ? SC_ACTION_RESTART : SC_ACTION_NONE,
                         static_cast<DWORD>(a.delay.count())});
    }
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = config.failureResetSeconds;
    failure.cActions = static_cast<DWORD>(actions.size());
    failure.lpsaActions = actions.empty() ? nullptr : actions.data();
    if (!Change(SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
      return Failed(step, L"ChangeServiceConfig2 FAILURE_ACTIONS");
    if (!Kept(SERVICE_CONFIG_FAILURE_ACTIONS)) {
      // As Windows keeps it: the record with 32-bit fields (the pointers
      // standing for what follows), then the actions.
      std::vector<DWORD> record{failure.dwResetPeriod, 0, 0, failure.cActions,
                                failure.cActions != 0 ? DWORD{5 * sizeof(DWORD)} : DWORD{0}};
      for (const SC_ACTION& a : actions) {
        record.push_back(static_cast<DWORD>(a.Type));
        record.push_back(a.Delay);
      }
      if (LSTATUS e =
              RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"FailureActions", REG_BINARY,
                              record.data(), static_cast<DWORD>(record.size() * sizeof(DWORD)));
          e != ERROR_SUCCESS) {
        return Failed(step, L"ChangeServiceConfig2 FAILURE_ACTIONS", static_cast<DWORD>(e));
      }
    }

    SERVICE_FAILURE_ACTIONS_FLAG onError{config.failureActionsOnErrorExit ? TRUE : FALSE};
    if (DWORD e = ChangeOrStore(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onError, key,
                                L"FailureActionsOnNonCrashFailures",
                                DwordValue(onError.fFailureActionsOnNonCrashFailures));
        e != 0) {
      return Failed(step, L"ChangeServiceConfig2 FAILURE_ACTIONS_FLAG", e);
    }
    return 0;
  }

 private:
  struct RegistryValue {
    DWORD type;
    const BYTE* data;
    DWORD size;
  };
  RegistryValue DwordValue(const DWORD& value) {
    return {REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value};
  }

  bool Change(DWORD level, void* info) { return ChangeServiceConfig2W(service_, level, info); }

  // False when the manager took a level it cannot report back (Wine takes
  // the failure actions and drops them).
  bool Kept(DWORD level) {
    DWORD needed = 0;
    if (QueryServiceConfig2W(service_, level, nullptr, 0, &needed)) return true;
    return GetLastError() != ERROR_INVALID_LEVEL;
  }

  // A manager that does not know a level (Wine knows few of these) gets the
  // value Windows' own manager keeps for it written into the service's key,
  // where Windows reads it at the next start: the registration is whole
  // either way. 0 or the error code.
  DWORD ChangeOrStore(DWORD level, void* info, const std::wstring& key, const wchar_t* name,
                      const RegistryValue& value) {
    if (Change(level, info)) return 0;
    const DWORD e = GetLastError();
    if (e != ERROR_INVALID_LEVEL) return e != 0 ? e : ERROR_GEN_FAILURE;
    return static_cast<DWORD>(
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, value.type, value.data, value.size));
  }

  static DWORD Failed(std::wstring& step, const wchar_t* level, DWORD e = GetLastError()) {
    step = level;
    return e != 0 ? e : ERROR_GEN_FAILURE;
  }

  SC_HANDLE service_;
};

constexpr wchar_t kEventSourceRoot[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// The Program Files folders of this system: the 64-bit one, and the 32-bit
// one where there is one of its own.
std::vector<std::wstring> ProgramFilesFolders() {
  std::vector<std::wstring> folders;
  for (const KNOWNFOLDERID& id : {FOLDERID_ProgramFiles, FOLDERID_ProgramFilesX86}) {
    PWSTR path = nullptr;
    if (SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path) == S_OK) {
      std::wstring folder = path;
      bool known = false;
      for (const std::wstring& f : folders) known = known || f == folder;
      if (!known) folders.push_back(std::move(folder));
    }
    CoTaskMemFree(path);
  }
  return folders;
}

// The long form of a path, so that "PROGRA~1" compares as "Program Files".
std::wstring LongPath(const std::wstring& path) {
  const DWORD needed = GetLongPathNameW(path.c_str(), nullptr, 0);
  if (needed == 0) return path;
  std::wstring longer(needed, L'\0');
  const DWORD length = GetLongPathNameW(path.c_str(), longer.data(), needed);
  if (length == 0 || length >= needed) return path;
  longer.resize(length);
  return longer;
}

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
    path = LongPath(std::wstring(buffer, length));
    return 0;
  }

  // Program Files is writable by administrators (and the installer) only, by
  // Windows' own ACL; a folder elsewhere may let any user replace the exe or
  // the hidapi.dll beside it. Checking the known folder rather than a DACL
  // keeps the rule the same under Wine, where every program is an
  // administrator and every ACL grants everything.
  std::vector<std::wstring> AdministratorFolders() override {
    std::vector<std::wstring> folders;
    for (const std::wstring& f : ProgramFilesFolders()) folders.push_back(LongPath(f));
    return folders;
  }

  std::uint32_t RegisterEventSource(const std::wstring& name,
                                    const std::wstring& messageFile) override {
    const std::wstring key = kEventSourceRoot + name;
    HKEY source = nullptr;
    LSTATUS e = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                nullptr, &source, nullptr);
    if (e != ERROR_SUCCESS) return static_cast<std::uint32_t>(e);
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    e = RegSetValueExW(source, L"EventMessageFile", 0, REG_EXPAND_SZ,
                       reinterpret_cast<const BYTE*>(messageFile.c_str()),
                       static_cast<DWORD>((messageFile.size() + 1) * sizeof(wchar_t)));
    if (e == ERROR_SUCCESS) {
      e = RegSetValueExW(source, L"TypesSupported", 0, REG_DWORD,
                         reinterpret_cast<const BYTE*>(&types), sizeof types);
    }
    RegCloseKey(source);
    return static_cast<std::uint32_t>(e);
  }

  std::uint32_t RemoveEventSource(const std::wstring& name) override {
    const std::wstring key = kEventSourceRoot + name;
    const LSTATUS e = RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
    return e == ERROR_FILE_NOT_FOUND ? 0 : static_cast<std::uint32_t>(e);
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
