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
  // Where the files go.
  std::filesystem::path root = "/";
  // Whether the running system's systemd and udev are asked to take the
  // files in. Off for an image: systemctl and systemd-sysusers then get
  // --root, and nothing is reloaded.
  bool online = true;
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
