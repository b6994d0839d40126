/*
 * Installs, queries, stops and removes a service under systemd by writing files below a root
 * directory and running administration commands. The manager opens a connection, which creates or
 * opens a service, and all three share one Context by reference, so the manager must outlive what
 * it hands out. Results travel back as errno values, with 0 for success. Creation writes its files
 * before the commands that read them run, and takes the files away again when a step fails.
 */
#include "service/service_manager_linux.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "service/systemd_text.h"
#include "service/text.h"

namespace halcy {
namespace {

namespace fs = std::filesystem;

// Holds the runner by reference, so the runner must live as long as the Context. The path
// constants are relative on purpose: joining an absolute path with `/` would discard the root.
struct Context {
  SystemdSettings settings;
  CommandRunner& runner;

  bool Online() const { return settings.online; }
  fs::path UnitDirectory() const { return settings.root / kUnitDirectory; }
  fs::path UnitPath(const std::string& unit) const { return UnitDirectory() / unit; }
  fs::path UdevRulePath() const { return settings.root / kUdevRulePath; }
  fs::path SysusersPath() const { return settings.root / kSysusersPath; }

  // Offline, the root option goes in before the verb: with root /mnt/img, {"--quiet", "enable",
  // unit} becomes systemctl --root=/mnt/img --quiet enable unit. Online the arguments follow
  // systemctl directly.
  std::vector<std::string> Systemctl(std::vector<std::string> args) const {
    std::vector<std::string> argv{"systemctl"};
    if (!Online()) argv.push_back("--root=" + settings.root.string());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  std::uint32_t Run(const std::vector<std::string>& argv, std::string* output = nullptr) const {
    return runner.Run(argv, output);
  }
};

// AT_EACCESS asks for the effective user, the one later writes run as; plain access() would test
// the real user.
std::uint32_t WritableDirectory(const fs::path& directory) {
  if (faccessat(AT_FDCWD, directory.c_str(), W_OK, AT_EACCESS) != 0) {
    return static_cast<std::uint32_t>(errno);
  }
  return 0;
}

// Written beside the target and renamed over it, so a reader never sees half
// a file.
std::uint32_t WriteFile(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return static_cast<std::uint32_t>(ec.value());
  // Same directory means same file system, which rename needs in order to replace the target in
  // one step. O_TRUNC clears whatever an interrupted run left under this name.
  const fs::path temporary = path.string() + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return static_cast<std::uint32_t>(errno);
  std::size_t done = 0;
  // write may take only part of the text: if 4096 of 5000 bytes go out, the next round starts at
  // offset 4096 with 904 left. A signal before any byte was written just repeats the call.
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      close(fd);
      unlink(temporary.c_str());
      return static_cast<std::uint32_t>(e);
    }
    done += static_cast<std::size_t>(n);
  }
  // The rename runs only after close succeeded, since close can still report a failed write; the
  // old target stays in place until then. errno is saved first because unlink may overwrite it.
  if (close(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
    const int e = errno;
    unlink(temporary.c_str());
    return static_cast<std::uint32_t>(e);
  }
  return 0;
}

// For clean-up, where an earlier result matters more: a missing file is no error to remove, and
// any other failure is dropped.
void RemoveQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// A path systemd and the unit file take literally: absolute, no control
// characters (a line break would end the ExecStart line).
bool UsableProgramPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  // Unsigned, so the bytes of a UTF-8 name (0x80 and up) do not turn negative and fall below 0x20.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

class SystemdService : public InstalledService {
 public:
  SystemdService(const Context& context, std::string unit)
      : context_(context), unit_(std::move(unit)) {}

  std::uint32_t Stop(ServiceStatus& status) override {
    // Windows refuses the stop of a service that does not run.
    if (context_.Run(context_.Systemctl({"--quiet", "is-active", unit_})) != 0) return ESRCH;
    // With --no-block the call returns once the stop is queued, not when the service has ended;
    // callers follow the progress through QueryStatus.
    if (std::uint32_t e = context_.Run(context_.Systemctl({"--no-block", "stop", unit_})); e != 0) {
      return e;
    }
    // The stop is already accepted here, so a failed query does not fail the call; stop pending is
    // reported instead.
    if (QueryStatus(status) != 0) {
      status = ServiceStatus{};
      status.serviceType = kServiceOwnProcess;
      status.currentState = ServiceStopPending;
    }
    return 0;
  }

  std::uint32_t QueryStatus(ServiceStatus& status) override {
    std::string output;
    if (std::uint32_t e = context_.Run(
            context_.Systemctl({"show", "--property=ActiveState", "--value", unit_}), &output);
        e != 0) {
      return e;
    }
    std::uint32_t state = 0;
    // `status` is written only after the answer was understood, so on any error the caller's value
    // is unchanged.
    if (!ParseActiveState(output, state)) return EPROTO;
    status = ServiceStatus{};
    status.serviceType = kServiceOwnProcess;
    status.currentState = state;
    status.controlsAccepted = kAcceptStop | kAcceptShutdown;
    return 0;
  }

  std::uint32_t Delete() override {
    // Disabled while the unit file still exists; if that fails, nothing has been removed and the
    // call can be repeated.
    if (std::uint32_t e = context_.Run(context_.Systemctl({"--quiet", "disable", unit_})); e != 0) {
      return e;
    }
    std::error_code ec;
    fs::remove(context_.UnitPath(unit_), ec);
    if (ec) return static_cast<std::uint32_t>(ec.value());
    RemoveQuietly(context_.UdevRulePath());
    RemoveQuietly(context_.SysusersPath());
    if (context_.Online()) {
      // The files are gone already; a manager that does not reload now
      // forgets them at the next boot.
      context_.Run({"systemctl", "daemon-reload"});
      context_.Run({"udevadm", "control", "--reload"});
    }
    return 0;
  }

 private:
  const Context& context_;
  std::string unit_;
};

class SystemdConnection : public ServiceManagerConnection {
 public:
  explicit SystemdConnection(const Context& context) : context_(context) {}

  std::uint32_t CreateService(const ServiceConfig& config,
                              std::unique_ptr<InstalledService>& service) override {
    const std::string unit = Narrow(config.serviceName) + ".service";
    const std::string programPath = Narrow(config.programPath);
    if (!UsableProgramPath(programPath)) return EINVAL;
    std::error_code ec;
    // symlink_status does not follow links, so a masked unit (a link to /dev/null) counts as
    // existing and is not overwritten. The type is tested before `ec`, because a missing file may
    // set `ec` too.
    if (fs::symlink_status(context_.UnitPath(unit), ec).type() != fs::file_type::not_found) {
      return ec ? static_cast<std::uint32_t>(ec.value()) : EEXIST;
    }

    const SystemdSettings& s = context_.settings;
    const std::string description = Narrow(config.displayName);
    // The unit comes last, so it appears only once the account and rule files it relies on are
    // written. The account is taken from the settings, not from config.account.
    const std::pair<fs::path, std::string> files[] = {
        {context_.SysusersPath(), SysusersText(s.account, description, s.usersGroup)},
        {context_.UdevRulePath(), UdevRuleText(s.account)},
        {context_.UnitPath(unit),
         SystemdUnitText({description, programPath, s.account, s.usersGroup})},
    };
    auto removeFiles = [&] {
      for (const auto& file : files) RemoveQuietly(file.first);
    };
    for (const auto& [path, text] : files) {
      if (std::uint32_t e = WriteFile(path, text); e != 0) {
        removeFiles();
        return e;
      }
    }

    if (std::uint32_t e = RegisterWithSystem(unit); e != 0) {
      removeFiles();
      return e;
    }
    service = std::make_unique<SystemdService>(context_, unit);
    return 0;
  }

  std::uint32_t OpenService(const std::wstring& serviceName, std::uint32_t access,
                            std::unique_ptr<InstalledService>& service) override {
    const std::string unit = Narrow(serviceName) + ".service";
    std::error_code ec;
    if (!fs::exists(context_.UnitPath(unit), ec)) {
      return ec ? static_cast<std::uint32_t>(ec.value()) : ENOENT;
    }
    // Only stop and delete need write access: a query right of 0x4 masks to 0 and skips the check,
    // while 0x24 (query and stop) leaves 0x20 and runs it. A refusal thus comes at opening, before
    // anything changes.
    if ((access & (kServiceStop | kServiceDelete)) != 0) {
      if (std::uint32_t e = WritableDirectory(context_.UnitDirectory()); e != 0) return e;
    }
    service = std::make_unique<SystemdService>(context_, unit);
    return 0;
  }

 private:
  // The account first (the unit names it), then udev, then systemd.
  std::uint32_t RegisterWithSystem(const std::string& unit) {
    const SystemdSettings& s = context_.settings;
    if (context_.Online()) {
      if (std::uint32_t e = context_.Run({"systemd-sysusers", context_.SysusersPath().string()});
          e != 0) {
        return e;
      }
      // Keyboards plugged in already get the new owner now rather than at
      // their next plug; without a running udev the rule still works at boot.
      context_.Run({"udevadm", "control", "--reload"});
      context_.Run({"udevadm", "trigger", "--action=change", "--subsystem-match=hidraw"});
      // Unlike the udev calls, whose results are ignored, a failed reload ends the registration
      // and makes CreateService remove its files.
      if (std::uint32_t e = context_.Run({"systemctl", "daemon-reload"}); e != 0) return e;
    } else {
      if (std::uint32_t e = context_.Run({"systemd-sysusers", "--root=" + s.root.string()});
          e != 0) {
        return e;
      }
    }
    // Enabling only sets the unit up for boot; nothing here starts it.
    return context_.Run(context_.Systemctl({"--quiet", "enable", unit}));
  }

  const Context& context_;
};

class SystemdServiceManager : public ServiceManager {
 public:
  SystemdServiceManager(SystemdSettings settings, CommandRunner& runner)
      : context_{std::move(settings), runner} {}

  std::uint32_t ModuleFileName(std::wstring& path) override {
    char buffer[PATH_MAX];
    // readlink adds no terminator and cuts silently, so the length is passed on explicitly, and a
    // result that fills the whole buffer is refused as possibly cut.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n < 0) return static_cast<std::uint32_t>(errno);
    // A cut name would install some other program.
    if (static_cast<std::size_t>(n) >= sizeof buffer) return ENAMETOOLONG;
    path = Widen(std::string_view(buffer, static_cast<std::size_t>(n)));
    return 0;
  }

  std::uint32_t OpenManager(std::uint32_t access,
                            std::unique_ptr<ServiceManagerConnection>& manager) override {
    std::error_code ec;
    // The root itself is never created: a mistyped image path ends in ENOENT instead of a new
    // tree.
    if (!fs::is_directory(context_.settings.root, ec)) {
      return ec ? static_cast<std::uint32_t>(ec.value()) : ENOENT;
    }
    if ((access & kManagerCreateService) != 0) {
      // Created before the access check, which would fail on a directory that does not exist yet.
      fs::create_directories(context_.UnitDirectory(), ec);
      if (ec) return static_cast<std::uint32_t>(ec.value());
      if (std::uint32_t e = WritableDirectory(context_.UnitDirectory()); e != 0) return e;
    }
    manager = std::make_unique<SystemdConnection>(context_);
    return 0;
  }

  void Sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

 private:
  Context context_;
};

// Forwards to a manager whose runner it owns. The defaults of ServiceManager are not forwarded, so
// an override added to SystemdServiceManager needs a counterpart here to take effect.
class OwningSystemdServiceManager : public ServiceManager {
 public:
  OwningSystemdServiceManager()
      : runner_(MakeCommandRunner()), manager_(MakeSystemdServiceManager({}, *runner_)) {}

  std::uint32_t ModuleFileName(std::wstring& path) override {
    return manager_->ModuleFileName(path);
  }
  std::uint32_t OpenManager(std::uint32_t access,
                            std::unique_ptr<ServiceManagerConnection>& manager) override {
    return manager_->OpenManager(access, manager);
  }
  void Sleep(std::chrono::milliseconds duration) override { manager_->Sleep(duration); }

 private:
  // Declared before manager_, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  std::unique_ptr<CommandRunner> runner_;
  std::unique_ptr<ServiceManager> manager_;
};

}  // namespace

// The caller keeps ownership of `runner` and must keep it alive longer than the returned manager.
std::unique_ptr<ServiceManager> MakeSystemdServiceManager(SystemdSettings settings,
                                                          CommandRunner& runner) {
  return std::make_unique<SystemdServiceManager>(std::move(settings), runner);
}

std::unique_ptr<ServiceManager> MakeServiceManager() {
  return std::make_unique<OwningSystemdServiceManager>();
}

}  // namespace halcy
