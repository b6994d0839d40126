/*
 * Tests how the command line picks an action and how that action becomes console output, manager
 * calls and an exit status. ParseCommandLine is checked alone with a table; RunProgram then runs
 * against fakes gathered in one ServicePlatform. Each test scripts the fakes first, calls Run, and
 * reads back what they recorded. The fakes keep their records between runs in one test, so later
 * expectations include earlier output.
 */
#include "service/program_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service_fakes.h"

namespace halcy {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::RecordingConsole;
using testing::RecordingEventLog;
using testing::RecordingServiceControl;
using testing::TestThreadPool;

TEST(ParseCommandLineTest, SwitchesAfterEitherPrefixInAnyCase) {
  struct Case {
    std::vector<std::wstring> args;
    CommandLineAction action;
  };
  const Case cases[] = {
      {{L"prog", L"-install"}, CommandLineAction::Install},
      {{L"prog", L"/install"}, CommandLineAction::Install},
      {{L"prog", L"-INSTALL"}, CommandLineAction::Install},
      {{L"prog", L"/Install"}, CommandLineAction::Install},
      {{L"prog", L"-delete"}, CommandLineAction::Delete},
      {{L"prog", L"/DELETE"}, CommandLineAction::Delete},
      {{L"prog", L"-Delete"}, CommandLineAction::Delete},
      // Only the first argument counts.
      {{L"prog", L"-delete", L"-install"}, CommandLineAction::Delete},
      {{L"prog", L"-"}, CommandLineAction::Ignore},
      {{L"prog", L"/"}, CommandLineAction::Ignore},
      {{L"prog", L"-remove"}, CommandLineAction::Ignore},
      {{L"prog", L"/Configure"}, CommandLineAction::Configure},
      {{L"prog", L"--install"}, CommandLineAction::Ignore},
      {{L"prog", L"-installx"}, CommandLineAction::Ignore},
      {{L"prog", L"-instal"}, CommandLineAction::Ignore},
      {{L"prog", L"-\u0130nstall"}, CommandLineAction::Ignore},
      {{L"prog"}, CommandLineAction::RunService},
      {{L"prog", L"install"}, CommandLineAction::RunService},
      {{L"prog", L""}, CommandLineAction::RunService},
      {{L"prog", L"x", L"-install"}, CommandLineAction::RunService},
  };
  for (const Case& c : cases) {
    // On failure, shows the row's last argument, narrowed character by character.
    EXPECT_EQ(ParseCommandLine(c.args), c.action)
        << std::string(c.args.back().begin(), c.args.back().end());
  }
}

// A manager that records that the installer reached it and refuses it.
class RefusingManager : public ServiceManager {
 public:
  std::uint32_t ModuleFileName(std::wstring& path) override {
    // A path and a success code let the installer get past this step to OpenManager.
    path = L"/x";
    return 0;
  }
  std::uint32_t OpenManager(std::uint32_t access,
                            std::unique_ptr<ServiceManagerConnection>&) override {
    accesses.push_back(access);
    // This code comes back in the console text as 0x00000005.
    return 5;
  }
  void Sleep(std::chrono::milliseconds) override {}
  std::vector<std::uint32_t> accesses;
};

constexpr wchar_t kUsage[] =
    L"Parameters:\n"
    L" -install    to install the service.\n"
    L" -delete     to remove the service.\n";

class RunProgramTest : public ::testing::Test {
 protected:
  // Passes a factory that yields no service parts and a 1 ms idle interval, so a run needs no real
  // work and ends quickly.
  int Run(std::vector<std::wstring> args) {
    return RunProgram(args, platform, [](const ServicePartsContext&) { return nullptr; },
                      {.idleInterval = 1ms});
  }

  EventRecorder recorder;
  RecordingServiceControl control;
  RecordingEventLog log;
  // Members are built in declaration order: recorder has to precede threads, and platform has to
  // follow the five objects it is built from.
  TestThreadPool threads{recorder};
  RefusingManager manager;
  RecordingConsole console;
  ServicePlatform platform{control, log, threads, manager, console};
};

TEST_F(RunProgramTest, SwitchesRunTheirCommandAndEndWithoutTheDispatcher) {
  // The manager refuses both commands, yet the exit status stays 0; the failure shows only on the
  // console.
  EXPECT_EQ(Run({L"prog", L"/INSTALL"}), 0);
  EXPECT_EQ(Run({L"prog", L"-Delete"}), 0);
  EXPECT_EQ(console.output,
            L"OpenSCManager failed w/err 0x00000005\nOpenSCManager failed w/err 0x00000005\n");
  // Install asks for access 3 and delete for 1, in the order of the two runs.
  EXPECT_THAT(manager.accesses, ::testing::ElementsAre(3u, 1u));
  EXPECT_EQ(control.dispatcherRuns, 0);
}

TEST_F(RunProgramTest, UnknownSwitchEndsSilently) {
  // The second argument would install if it were looked at; the empty access list shows that it is
  // not.
  EXPECT_EQ(Run({L"prog", L"-start", L"-install"}), 0);
  EXPECT_EQ(console.output, L"");
  EXPECT_TRUE(manager.accesses.empty());
  EXPECT_EQ(control.dispatcherRuns, 0);
}

TEST_F(RunProgramTest, BareWordInstallPrintsUsageAndRunsTheService) {
  // The scripted stop brings the service to its end, so that Run returns.
  control.controls = {ControlStop};
  EXPECT_EQ(Run({L"prog", L"install"}), 0);
  EXPECT_EQ(console.output, kUsage);
  EXPECT_EQ(control.dispatcherRuns, 1);
  EXPECT_EQ(control.dispatcherName, L"halcy_tovi-service");
  EXPECT_TRUE(manager.accesses.empty());
  EXPECT_EQ(control.Reports().back().currentState, ServiceStopped);
}

TEST_F(RunProgramTest, DispatcherThatCannotRunIsReported) {
  control.startError = 0x427;
  EXPECT_EQ(Run({L"prog"}), 0);
  // The usage text comes first, since it is printed before the dispatcher is tried.
  EXPECT_EQ(console.output, std::wstring(kUsage) + L"Service failed to run w/err 0x00000427\n");

  // Where the process is the service, the failure shows in its exit status.
  control.exitCodeIsProcessStatus = true;
  // The status is a plain 1, not the dispatcher's code 0x427.
  EXPECT_EQ(Run({L"prog"}), 1);
}

TEST_F(RunProgramTest, ExitStatusCarriesTheServiceExitCodeWhereThePlatformWantsIt) {
  // Work that cannot be queued makes the service end with code 8. The first run still returns 0,
  // because the fake does not ask for the code as process status until the flag is set.
  threads.queueError = 8;
  EXPECT_EQ(Run({L"prog"}), 0);
  control.exitCodeIsProcessStatus = true;
  EXPECT_EQ(Run({L"prog"}), 8);
  threads.queueError = 0;
  control.controls = {ControlStop};
  EXPECT_EQ(Run({L"prog"}), 0);
}

}  // namespace
}  // namespace halcy
