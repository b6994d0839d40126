/*
 * Runs the Linux service control against real signals and a real notification socket. NotifySocket
 * puts its path in NOTIFY_SOCKET before the control is made, and collects the datagrams.
 * SelfStoppingService starts a thread that signals its own process, so RunDispatcher can block in
 * the test's thread and still come to an end. Because signals and the environment belong to the
 * whole process, these tests must not run side by side in one process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "service/service_base.h"
#include "service/service_control.h"
#include "service_fakes.h"

namespace halcy {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Stands in for systemd: NOTIFY_SOCKET names a datagram socket of ours.
class NotifySocket {
 public:
  NotifySocket() {
    char pattern[] = "/tmp/halcy-notify-XXXXXX";
    directory_ = mkdtemp(pattern);
    path_ = directory_ + "/notify";
    // Non-blocking, so that Messages can stop when the queue is empty instead of waiting for more.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy adds no terminator; the zeroed address and the byte held back supply it.
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
    std::filesystem::remove_all(directory_);
  }

  // Drains what has arrived so far. Each datagram becomes one string, so the boundaries between
  // reports are kept, and a second call returns only newer ones.
  std::vector<std::string> Messages() {
    std::vector<std::string> messages;
    char buffer[4096];
    for (;;) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0) break;
      messages.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return messages;
  }

 private:
  std::string directory_;
  std::string path_;
  int fd_ = -1;
};

// Sends itself `signals` stop signals once it runs, each after the service
// is back to running.
class SelfStoppingService : public CServiceBase {
 public:
  SelfStoppingService(ServiceControl& control, EventLog& log, std::vector<int> signals)
      : CServiceBase(L"linux-test", control, log), signals_(std::move(signals)) {}
  ~SelfStoppingService() override {
    // The thread reads this object's members, so it has to end before they are destroyed. After a
    // failed start there is no thread to join.
    if (sender_.joinable()) sender_.join();
  }

  void OnStart(std::uint32_t, wchar_t**) override {
    // Raised before the thread is created, so a failed start sends no signal.
    if (failStart) RaiseErrorCode(5);
    sender_ = std::thread([this] {
      int sent = 0;
      for (int signal : signals_) {
        // The state alone is not enough: just after a signal the service may still show running.
        // Waiting for stops to reach sent makes sure the previous stop was handled, so two signals
        // cannot merge into one.
        while (Status().currentState != ServiceRunning || stops != sent) {
          std::this_thread::sleep_for(1ms);
        }
        kill(getpid(), signal);
        ++sent;
      }
    });
  }
  void OnStop() override {
    // Counted before the throw, so the sender also moves on after a stop that fails.
    ++stops;
    if (stops <= failStops) throw std::runtime_error("not yet");
  }

  bool failStart = false;
  // How many of the first stops throw; with 1, the second stop succeeds.
  int failStops = 0;
  // Atomic because the sender thread polls it while OnStop changes it.
  std::atomic<int> stops{0};

 private:
  std::vector<int> signals_;
  std::thread sender_;
};

bool StopSignalsBlocked() {
  sigset_t mask;
  // With a null new set the first argument has no effect; the call only reads the current mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGTERM) || sigismember(&mask, SIGINT);
}

class LinuxServiceControlTest : public ::testing::TestWithParam<int> {
 protected:
  // Declared before control, so NOTIFY_SOCKET is set when the control is made and stays set until
  // it is gone.
  NotifySocket notify;
  std::unique_ptr<ServiceControl> control = MakeServiceControl();
  testing::RecordingEventLog log;
};

TEST_P(LinuxServiceControlTest, StopSignalStopsTheServiceAndSystemdHearsEachReport) {
  SelfStoppingService service(*control, log, {GetParam()});
  ErrorCode error = 0;
  ASSERT_TRUE(RunDispatcher(service, error));
  EXPECT_EQ(service.stops, 1);
  EXPECT_EQ(service.Status().currentState, ServiceStopped);
  EXPECT_THAT(notify.Messages(), ElementsAre("STATUS=Start pending", "READY=1\nSTATUS=Running",
                                             "STOPPING=1\nSTATUS=Stop pending", "STATUS=Stopped"));
  // The thread that ran the dispatcher must not be left with stop signals blocked, or a later
  // Ctrl+C would not end the process.
  EXPECT_FALSE(StopSignalsBlocked());
  EXPECT_TRUE(control->ExitCodeIsProcessStatus());
}

INSTANTIATE_TEST_SUITE_P(Signals, LinuxServiceControlTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Term" : "Int"; });

TEST(LinuxServiceControlStartTest, FailedStartEndsTheDispatcherWithoutASignal) {
  NotifySocket notify;
  std::unique_ptr<ServiceControl> control = MakeServiceControl();
  testing::RecordingEventLog log;
  SelfStoppingService service(*control, log, {});
  service.failStart = true;
  ErrorCode error = 0;
  // No signal is coming, so the dispatcher has to return by itself once the service reports
  // stopped; otherwise the test would hang.
  ASSERT_TRUE(RunDispatcher(service, error));
  EXPECT_EQ(service.Status().win32ExitCode, 5u);
  EXPECT_EQ(ProcessExitStatus(service.Status().win32ExitCode), 5);
  EXPECT_THAT(notify.Messages(),
              ElementsAre("STATUS=Start pending", "STATUS=Stopped w/err 0x00000005"));
}

TEST(LinuxServiceControlStartTest, StopThatFailsIsRetriedAtTheNextSignal) {
  NotifySocket notify;
  std::unique_ptr<ServiceControl> control = MakeServiceControl();
  testing::RecordingEventLog log;
  SelfStoppingService service(*control, log, {SIGTERM, SIGTERM});
  service.failStops = 1;
  ErrorCode error = 0;
  ASSERT_TRUE(RunDispatcher(service, error));
  EXPECT_EQ(service.stops, 2);
  // The failed stop puts the service back to running, so READY=1 is sent a second time before the
  // next signal starts a new stop.
  EXPECT_THAT(notify.Messages(),
              ElementsAre("STATUS=Start pending", "READY=1\nSTATUS=Running",
                          "STOPPING=1\nSTATUS=Stop pending", "READY=1\nSTATUS=Running",
                          "STOPPING=1\nSTATUS=Stop pending", "STATUS=Stopped"));
}

TEST(LinuxServiceControlStartTest, HandlerRegistersOnlyForTheDispatchedService) {
  std::unique_ptr<ServiceControl> control = MakeServiceControl();
  ServiceStatusHandle handle = nullptr;
  // No dispatcher is running on this control, so the name matches nothing: the call returns EINVAL
  // and leaves the handle null.
  EXPECT_EQ(control->RegisterControlHandler(L"linux-test", &ControlHandler, handle),
            static_cast<std::uint32_t>(EINVAL));
  EXPECT_EQ(handle, nullptr);
}

TEST(LinuxServiceControlDeathTest, EndProcessExitsWithTheCodeAndNeverWithSuccess) {
  std::unique_ptr<ServiceControl> control = MakeServiceControl();
  // EXPECT_EXIT runs the call in a child process, so the test itself survives it.
  EXPECT_EXIT(control->EndProcess(7), ::testing::ExitedWithCode(7), "");
  EXPECT_EXIT(control->EndProcess(0x427), ::testing::ExitedWithCode(255), "");
}

}  // namespace
}  // namespace halcy
