#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/service_control.h"

namespace halcy {

// Access rights, as the Windows manager knows them.
inline constexpr std::uint32_t kManagerConnect = 0x0001;
inline constexpr std::uint32_t kManagerCreateService = 0x0002;
inline constexpr std::uint32_t kServiceChangeConfig = 0x0002;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStop = 0x0020;
inline constexpr std::uint32_t kServiceDelete = 0x00010000;

inline constexpr std::uint32_t kStartAutomatic = 2;
inline constexpr std::uint32_t kErrorControlNormal = 1;

enum class FailureActionType : std::uint32_t { None = 0, Restart = 1 };
struct FailureAction {
  FailureActionType type;
  std::chrono::milliseconds delay;
  bool operator==(const FailureAction&) const = default;
};

struct ServiceConfig {
  std::wstring serviceName;
  std::wstring displayName;
  std::uint32_t desiredAccess = 0;
  std::uint32_t serviceType = 0;
  std::uint32_t startType = 0;
  std::uint32_t errorControl = 0;
  // The program's full file name; the service runs it quoted, without
  // arguments (QuotedCommand).
  std::wstring programPath;
  std::wstring account;
  // Applied once the service exists (Windows; other managers ignore them).
  std::wstring description;
  bool delayedStart = false;
  // 1: the service gets a SID of its own (NT SERVICE\<name>) in its token.
  std::uint32_t sidType = 0;
  // Every privilege the service keeps; the manager removes the rest.
  std::vector<std::wstring> requiredPrivileges;
  // What the manager does after each failure, and after how many seconds
  // without one it starts counting again; `onErrorExit`: also when the
  // service stops itself with a non-zero exit code.
  std::vector<FailureAction> failureActions;
  std::uint32_t failureResetSeconds = 0;
  bool failureActionsOnErrorExit = false;
};

// The command line the manager runs: the path in double quotation marks.
std::wstring QuotedCommand(const std::wstring& programPath);

// One installed service, opened; destroying it closes the handle. Results are
// 0 or the platform's error code.
class InstalledService {
 public:
  virtual ~InstalledService() = default;
  // Sends the stop control; on acceptance `status` is the status it returned.
  virtual std::uint32_t Stop(ServiceStatus& status) = 0;
  virtual std::uint32_t QueryStatus(ServiceStatus& status) = 0;
  virtual std::uint32_t Delete() = 0;
  // Applies what CreateService cannot set (description, start delay, SID
  // type, privileges, failure actions); 0 where the manager has none of them.
  // `step` names the call and the setting that failed.
  virtual std::uint32_t Configure(const ServiceConfig& config, std::wstring& step) {
    (void)config;
    (void)step;
    return 0;
  }
};

// An open connection to the manager; destroying it closes the handle.
class ServiceManagerConnection {
 public:
  virtual ~ServiceManagerConnection() = default;
  virtual std::uint32_t CreateService(const ServiceConfig& config,
                                      std::unique_ptr<InstalledService>& service) = 0;
  virtual std::uint32_t OpenService(const std::wstring& serviceName, std::uint32_t access,
                                    std::unique_ptr<InstalledService>& service) = 0;
};

// The service manager as the installer sees it. Windows: the service control
// manager; Linux: systemd unit, udev rule and account files, systemctl.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // The running program's full file name.
  virtual std::uint32_t ModuleFileName(std::wstring& path) = 0;
  virtual std::uint32_t OpenManager(std::uint32_t access,
                                    std::unique_ptr<ServiceManagerConnection>& manager) = 0;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
  // Folders only administrators may write; an installed program must be in
  // one, or a user could replace it. Empty: the manager does not ask.
  virtual std::vector<std::wstring> AdministratorFolders() { return {}; }
  // The event source `name` whose message texts are in `messageFile`, and
  // its removal (a missing source is no failure). 0 or the error code.
  virtual std::uint32_t RegisterEventSource(const std::wstring& name,
                                            const std::wstring& messageFile) {
    (void)name;
    (void)messageFile;
    return 0;
  }
  virtual std::uint32_t RemoveEventSource(const std::wstring& name) {
    (void)name;
    return 0;
  }
};

// The platform's manager, on the running system.
std::unique_ptr<ServiceManager> MakeServiceManager();

}  // namespace halcy
