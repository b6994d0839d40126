#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "service/service_control.h"

namespace halcy {

// Access rights, as the Windows manager knows them.
inline constexpr std::uint32_t kManagerConnect = 0x0001;
inline constexpr std::uint32_t kManagerCreateService = 0x0002;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceStop = 0x0020;
inline constexpr std::uint32_t kServiceDelete = 0x00010000;

inline constexpr std::uint32_t kStartAutomatic = 2;
inline constexpr std::uint32_t kErrorControlNormal = 1;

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
};

// The platform's manager, on the running system.
std::unique_ptr<ServiceManager> MakeServiceManager();

}  // namespace halcy
