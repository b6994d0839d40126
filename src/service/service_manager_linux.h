#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "service/service_manager.h"

namespace halcy {

// Runs an administration command (systemctl, udevadm, systemd-sysusers)
// without a shell. 0 when it ran and succeeded; errno when it could not be
// started; EIO when it ran and failed. `output`, when given, receives what
// the command wrote to standard output.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual std::uint32_t Run(const std::vector<std::string>& argv, std::string* output) = 0;
};

std::unique_ptr<CommandRunner> MakeCommandRunner();

struct SystemdSettings {
  // Where the files go. Anything but "/" is an offline image: the running
  // system's managers are not asked to reload, and systemctl and
  // systemd-sysusers get --root.
  std::filesystem::path root = "/";
  // The dedicated account standing in for the Windows local service account.
  std::string account = "halcy";
  // Desktop users in this group may use the service's socket.
  std::string usersGroup = "halcy-users";
};

// Files the installer writes, relative to the root.
inline constexpr char kUnitDirectory[] = "etc/systemd/system";
inline constexpr char kUdevRulePath[] = "etc/udev/rules.d/60-halcy.rules";
inline constexpr char kSysusersPath[] = "etc/sysusers.d/halcy.conf";

std::unique_ptr<ServiceManager> MakeSystemdServiceManager(SystemdSettings settings,
                                                          CommandRunner& runner);

}  // namespace halcy
