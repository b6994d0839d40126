#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "service/service_control.h"
#include "service/systemd_text.h"

namespace halcy {
namespace {

// The entry runs on its own thread; this thread waits for SIGTERM or SIGINT
// and hands each to the control handler as a stop. Reports go to systemd
// when it started the process and are dropped otherwise, so a run in a
// terminal behaves the same.
class LinuxServiceControl : public ServiceControl {
 public:
  std::uint32_t StartDispatcher(const std::wstring& name, ServiceMainFunction entry) override {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigset_t previousMask;
    // Blocked before any thread starts, so every thread inherits it and only
    // the signalfd sees the signals.
    if (int e = pthread_sigmask(SIG_BLOCK, &stopSignals, &previousMask); e != 0) return e;
    const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    const int signalError = errno;
    const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int wakeError = errno;
    auto cleanUp = [&] {
      if (signalFd >= 0) close(signalFd);
      if (wakeFd >= 0) close(wakeFd);
      pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    };
    if (signalFd < 0 || wakeFd < 0) {
      cleanUp();
      return static_cast<std::uint32_t>(signalFd < 0 ? signalError : wakeError);
    }

    {
      std::lock_guard lock(mutex_);
      name_ = name;
      handler_ = nullptr;
      stopped_ = false;
      wakeFd_ = wakeFd;
    }
    std::vector<wchar_t> arg0(name.begin(), name.end());
    arg0.push_back(L'\0');
    wchar_t* argv[] = {arg0.data(), nullptr};

    std::thread entryThread;
    try {
      entryThread = std::thread([entry, &argv] { entry(1, argv); });
    } catch (const std::system_error& e) {
      Forget();
      cleanUp();
      return static_cast<std::uint32_t>(e.code().value());
    }

    bool stopAsked = false;
    for (;;) {
      ControlHandlerFunction handler = nullptr;
      {
        std::lock_guard lock(mutex_);
        if (stopped_) break;
        if (stopAsked) handler = handler_;
      }
      // A signal before the handler exists waits for it.
      if (handler != nullptr) {
        stopAsked = false;
        handler(ControlStop, 0, 0);
        continue;
      }
      pollfd fds[] = {{signalFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;  // EINTR
      if (DrainSignals(signalFd)) stopAsked = true;
      std::uint64_t count = 0;
      while (read(wakeFd, &count, sizeof count) > 0) {
      }
    }

    entryThread.join();
    Forget();
    // A stop signal that came after the final report is consumed here rather
    // than ending the process once the mask is lifted.
    DrainSignals(signalFd);
    cleanUp();
    return 0;
  }

  std::uint32_t RegisterControlHandler(const std::wstring& name, ControlHandlerFunction handler,
                                       ServiceStatusHandle& handle) override {
    std::lock_guard lock(mutex_);
    if (wakeFd_ < 0 || name != name_ || handler == nullptr) return EINVAL;
    handler_ = handler;
    handle = this;
    Wake();
    return 0;
  }

  bool SetStatus(ServiceStatusHandle handle, const ServiceStatus& status) override {
    if (handle != this) return false;
    const int sent = sd_notify(0, SystemdNotifyText(status).c_str());
    std::lock_guard lock(mutex_);
    if (status.currentState == ServiceStopped) stopped_ = true;
    Wake();
    return sent >= 0;
  }

  void EndProcess(std::uint32_t exitCode) override {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(ProcessExitStatus(exitCode));
  }

  bool ExitCodeIsProcessStatus() const override { return true; }

 private:
  static bool DrainSignals(int signalFd) {
    bool any = false;
    signalfd_siginfo info;
    while (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) any = true;
    return any;
  }

  void Wake() {
    const std::uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
  }

  void Forget() {
    std::lock_guard lock(mutex_);
    wakeFd_ = -1;
    handler_ = nullptr;
    name_.clear();
  }

  std::mutex mutex_;
  std::wstring name_;
  ControlHandlerFunction handler_ = nullptr;
  bool stopped_ = false;
  int wakeFd_ = -1;
};

}  // namespace

std::unique_ptr<ServiceControl> MakeServiceControl() {
  return std::make_unique<LinuxServiceControl>();
}

}  // namespace halcy
