/*
 * Drives CServiceBase through its whole life with a recording control and log, and compares the
 * exact sequence of status reports and log entries. A test scripts what the operations of
 * ScriptedService do, then Run feeds the controls through RunDispatcher and returns the reports in
 * short form. States carry the Windows service numbers: 1 stopped, 2 start pending, 3 stop
 * pending, 4 running, 5 continue pending, 6 pause pending, 7 paused. Hooks must be set before Run,
 * because the start happens inside it.
 */
#include "service/service_base.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "service_fakes.h"

namespace halcy {
namespace {

using testing::LoggedEvent;
using testing::RecordingEventLog;
using testing::RecordingServiceControl;

constexpr wchar_t kName[] = L"test-service";

// A service whose operations do what the test says.
class ScriptedService : public CServiceBase {
 public:
  ScriptedService(ServiceControl& control, EventLog& log) : CServiceBase(kName, control, log) {}

  void OnStart(std::uint32_t argc, wchar_t** argv) override {
    ++starts;
    if (argc > 0) firstArgument = argv[0];
    // Calling an empty std::function throws, which the base would take for a failed operation;
    // hence the test before each hook.
    if (onStart) onStart();
  }
  void OnStop() override {
    ++stops;
    if (onStop) onStop();
  }
  void OnPause() override {
    if (onPause) onPause();
  }
  void OnContinue() override {
    if (onContinue) onContinue();
  }
  void OnShutdown() override {
    ++shutdowns;
    if (onShutdown) onShutdown();
  }
  void OnSystemResume() override { ++resumes; }

  std::function<void()> onStart, onStop, onPause, onContinue, onShutdown;
  int starts = 0, stops = 0, shutdowns = 0, resumes = 0;
  std::wstring firstArgument;
};

// The parts of a status that vary between tests. With the exit code defaulting to 0, a row such as
// {4, 0} means running, check point 0, no error.
struct Report {
  std::uint32_t state;
  std::uint32_t checkPoint;
  std::uint32_t exitCode = 0;
  bool operator==(const Report&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print mismatched reports
// readably.
void PrintTo(const Report& r, std::ostream* os) {
  *os << "{state " << r.state << ", check point " << r.checkPoint << ", exit " << r.exitCode << "}";
}

class ServiceBaseTest : public ::testing::Test {
 protected:
  // Hands the controls to the fake, expects the dispatcher to succeed, and converts what was
  // reported. Tests of a dispatcher that cannot run call RunDispatcher themselves.
  std::vector<Report> Run(std::vector<std::uint32_t> controls) {
    control.controls = std::move(controls);
    ErrorCode error = 0;
    EXPECT_TRUE(RunDispatcher(service, error));
    EXPECT_EQ(error, 0u);
    std::vector<Report> reports;
    for (const ServiceStatus& s : control.Reports()) {
      // What never changes, checked on every report.
      EXPECT_EQ(s.serviceType, 0x10u);
      // Stop, shutdown and power events.
      EXPECT_EQ(s.controlsAccepted, 0x45u);
      EXPECT_EQ(s.serviceSpecificExitCode, 0u);
      EXPECT_EQ(s.waitHint, 0u);
      reports.push_back({s.currentState, s.checkPoint, s.win32ExitCode});
    }
    return reports;
  }

  RecordingServiceControl control;
  RecordingEventLog log;
  ScriptedService service{control, log};
};

TEST_F(ServiceBaseTest, StartAndStopReportCountedCheckPointsOnlyWhilePending) {
  // Start pending takes check point 1 and stop pending takes 2: the count carries on across the
  // running report, which itself shows 0.
  EXPECT_THAT(Run({ControlStop}),
              ::testing::ElementsAre(Report{2, 1}, Report{4, 0}, Report{3, 2}, Report{1, 0}));
  EXPECT_EQ(service.starts, 1);
  EXPECT_EQ(service.stops, 1);
  EXPECT_EQ(service.firstArgument, kName);
  EXPECT_TRUE(log.Entries().empty());
}

TEST_F(ServiceBaseTest, StartFailingWithCodeLogsItAndStopsWithThatExitCode) {
  service.onStart = [] { RaiseErrorCode(5); };
  // Code 5 travels from the exception into both the stopped report and the log entry, and running
  // is never reported.
  EXPECT_THAT(Run({}), ::testing::ElementsAre(Report{2, 1}, Report{1, 0, 5}));
  EXPECT_THAT(log.Entries(), ::testing::ElementsAre(
                                 LoggedEvent{1, kName, L"Service Start failed w/err 0x00000005"}));
}

TEST_F(ServiceBaseTest, StartFailingOtherwiseStopsWithExitCodeZero) {
  service.onStart = [] { throw std::runtime_error("no"); };
  // An exception without a code leaves exit code 0, so the log entry is what tells this apart from
  // an ordinary stop.
  EXPECT_THAT(Run({}), ::testing::ElementsAre(Report{2, 1}, Report{1, 0, 0}));
  EXPECT_THAT(log.Entries(),
              ::testing::ElementsAre(LoggedEvent{1, kName, L"Service failed to start."}));
}

TEST_F(ServiceBaseTest, StopFailingReportsTheStateFromBeforeTheStop) {
  service.onStop = [] { throw std::runtime_error("no"); };
  // The service was running before the stop, so the fourth report returns to state 4 and the
  // service lives on.
  EXPECT_THAT(Run({ControlStop}),
              ::testing::ElementsAre(Report{2, 1}, Report{4, 0}, Report{3, 2}, Report{4, 0}));
  EXPECT_THAT(log.Entries(),
              ::testing::ElementsAre(LoggedEvent{1, kName, L"Service failed to stop."}));
}

TEST_F(ServiceBaseTest, StopFailingWithCodeLogsItAndTheNextStopCountsOn) {
  int calls = 0;
  service.onStop = [&] {
    // Fails on the first call only, so that the second stop succeeds.
    if (++calls == 1) RaiseErrorCode(0x426);
  };
  // The stop pending reports carry 2 and then 3. Falling back to running shows 0 but does not
  // reset the count.
  EXPECT_THAT(Run({ControlStop, ControlStop}),
              ::testing::ElementsAre(Report{2, 1}, Report{4, 0}, Report{3, 2}, Report{4, 0},
                                     Report{3, 3}, Report{1, 0}));
  EXPECT_THAT(log.Entries(), ::testing::ElementsAre(
                                 LoggedEvent{1, kName, L"Service Stop failed w/err 0x00000426"}));
}

TEST_F(ServiceBaseTest, InterrogateAndUnknownControlsChangeNothing) {
  EXPECT_THAT(Run({ControlInterrogate, 0, 6, 0xFFFFFFFF}),
              ::testing::ElementsAre(Report{2, 1}, Report{4, 0}));
  EXPECT_EQ(service.stops, 0);
  EXPECT_TRUE(log.Entries().empty());
}

// Resume from sleep or hibernation, and the display back after it was off;
// nothing else, and no report or entry for any of them.
TEST_F(ServiceBaseTest, PowerEventsThatMeanAResumeReachOnSystemResume) {
  // Sent from inside OnStart, since Run's list holds controls without an event type.
  service.onStart = [this] {
    control.SendControl(ControlPowerEvent, kPowerResumeAutomatic);
    control.SendControl(ControlPowerEvent, kPowerResumeSuspend);
    control.SendControl(ControlPowerEvent, 0x4);  // suspending
  };
  EXPECT_THAT(Run({}), ::testing::ElementsAre(Report{2, 1}, Report{4, 0}));
  // The two resume events count once each; type 0x4 does not count.
  EXPECT_EQ(service.resumes, 2);
  EXPECT_TRUE(log.Entries().empty());
}

TEST(ResumeFilterTest, DisplayBackAfterOffCountsOnlyFromASeenState) {
  struct Step {
    std::uint32_t type, data;
    bool resumed;
  };
  // One filter sees all the steps, so their order matters. Data 0 is off, 1 on and 2 dimmed. After
  // off, the first on or dimmed state is a resume, and it uses up the off: 0, 1, 1 gives false,
  // true, false. Dimming without an off before it gives false.
  const Step steps[] = {
      {kPowerDisplayState, 1, false},  // the report on registering
      {kPowerDisplayState, 2, false},  // dimmed
      {kPowerDisplayState, 1, false},   {kPowerDisplayState, 0, false},  // off: Modern Standby
      {kPowerDisplayState, 1, true},                                     // back
      {kPowerDisplayState, 1, false},   {kPowerDisplayState, 0, false},
      {kPowerDisplayState, 2, true},                      // back, dimmed
      {kPowerResumeAutomatic, 0, true}, {0xA, 0, false},  // battery status
  };
  ResumeFilter filter;
  int i = 0;
  for (const Step& step : steps) {
    EXPECT_EQ(filter.Resumed(step.type, step.data), step.resumed) << "step " << i;
    ++i;
  }
  // Off before any report: nothing is known to have been lost yet.
  ResumeFilter fresh;
  EXPECT_FALSE(fresh.Resumed(kPowerDisplayState, 1));
}

TEST_F(ServiceBaseTest, ShutdownReportsStoppedWithoutStopPendingOrOnStop) {
  // The reports go from running straight to stopped; check point 2 is not used, as there is no
  // pending report.
  EXPECT_THAT(Run({ControlShutdown}),
              ::testing::ElementsAre(Report{2, 1}, Report{4, 0}, Report{1, 0}));
  EXPECT_EQ(service.stops, 0);
  EXPECT_EQ(service.shutdowns, 1);
  EXPECT_TRUE(log.Entries().empty());
}

// One row per sequence reached by a control and per outcome of its operation.
struct SequenceCase {
  // Becomes the test's name suffix, so it must be unique in the table and made of characters
  // GoogleTest allows.
  const char* name;
  std::uint32_t control;
  int failure;                // 0 none, 1 error code 0x1F, 2 other
  std::vector<Report> after;  // the reports that follow start pending and running
  const wchar_t* entry;       // null: no entry
};

class SequenceTest : public ServiceBaseTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(SequenceTest, ReportsAndLogsAsTheTableSays) {
  const SequenceCase& c = GetParam();
  // Holding the parameter by reference works because GoogleTest keeps it alive for the whole test.
  // With failure 0 the operation simply returns.
  std::function<void()> fail = [&c] {
    if (c.failure == 1) RaiseErrorCode(0x1F);
    if (c.failure == 2) throw std::runtime_error("no");
  };
  // All three hooks get the same behaviour; the control in the row decides which one is reached.
  service.onPause = service.onContinue = service.onShutdown = fail;
  std::vector<Report> expected{{2, 1}, {4, 0}};
  expected.insert(expected.end(), c.after.begin(), c.after.end());
  EXPECT_EQ(Run({c.control}), expected);
  if (c.entry == nullptr) {
    EXPECT_TRUE(log.Entries().empty());
  } else {
    EXPECT_THAT(log.Entries(), ::testing::ElementsAre(LoggedEvent{1, kName, c.entry}));
  }
}

// Paused carries a check point of its own, unlike running and stopped: a good pause gives {6, 2},
// {7, 3}. A failed operation returns to the state it presumes came before, so a failed pause ends
// in {4, 0} and a failed continue in {7, 3}, even though this service was running when it got the
// continue. A failed shutdown adds no report, only an entry.
INSTANTIATE_TEST_SUITE_P(
    Controls, SequenceTest,
    ::testing::Values(
        SequenceCase{"Pause", ControlPause, 0, {{6, 2}, {7, 3}}, nullptr},
        SequenceCase{"PauseCode",
                     ControlPause,
                     1,
                     {{6, 2}, {4, 0}},
                     L"Service Pause failed w/err 0x0000001f"},
        SequenceCase{"PauseOther", ControlPause, 2, {{6, 2}, {4, 0}}, L"Service failed to pause."},
        SequenceCase{"Continue", ControlContinue, 0, {{5, 2}, {4, 0}}, nullptr},
        SequenceCase{"ContinueCode",
                     ControlContinue,
                     1,
                     {{5, 2}, {7, 3}},
                     L"Service Continue failed w/err 0x0000001f"},
        SequenceCase{
            "ContinueOther", ControlContinue, 2, {{5, 2}, {7, 3}}, L"Service failed to resume."},
        SequenceCase{
            "ShutdownCode", ControlShutdown, 1, {}, L"Service Shutdown failed w/err 0x0000001f"},
        SequenceCase{"ShutdownOther", ControlShutdown, 2, {}, L"Service failed to shut down."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceBaseTest, StopArrivingDuringStartIsNotFollowedByRunning) {
  // The stop is handled in full while OnStart is still on the stack. When OnStart returns, the
  // base must not overwrite stopped with running.
  service.onStart = [&] { control.SendControl(ControlStop); };
  EXPECT_THAT(Run({}), ::testing::ElementsAre(Report{2, 1}, Report{3, 2}, Report{1, 0}));
}

TEST_F(ServiceBaseTest, AnEntryThatCannotBeWrittenIsDroppedAndChangesNothing) {
  log.failOpen = true;
  service.onStart = [] { RaiseErrorCode(5); };
  // The reports match those of a failed start whose entry could be written: exit code 5 does not
  // depend on the log.
  EXPECT_THAT(Run({}), ::testing::ElementsAre(Report{2, 1}, Report{1, 0, 5}));
}

TEST_F(ServiceBaseTest, EveryEntryOpensTheSourceNamedAfterTheService) {
  service.LogEvent(L"one", EventTypeInformation, EventServiceStarting);
  service.LogFailure(L"Two", 2);
  // Two entries open the source twice; it is not kept open from one entry to the next.
  EXPECT_THAT(log.SourcesOpened(), ::testing::ElementsAre(kName, kName));
  // The type given to LogEvent arrives as 4, while LogFailure writes its entry as type 1.
  EXPECT_THAT(log.Entries(),
              ::testing::ElementsAre(LoggedEvent{4, kName, L"one"},
                                     LoggedEvent{1, kName, L"Two failed w/err 0x00000002"}));
}

TEST(FormatFailureTest, WritesEightLowerCaseDigitsAndCutsAt259Characters) {
  EXPECT_EQ(FormatFailure(L"Service Start", 0xDEADBEEF), L"Service Start failed w/err 0xdeadbeef");
  // The name alone overfills the text, so the failure suffix and the code are lost entirely.
  const std::wstring longName(300, L'x');
  const std::wstring text = FormatFailure(longName, 1);
  EXPECT_EQ(text.size(), 259u);
  EXPECT_EQ(text, longName.substr(0, 259));
  // " failed w/err 0x12345678" is 24 characters: one too many for the buffer.
  const std::wstring nearly(260 - 24, L'y');
  // 236 + 24 = 260 characters, one more than the 259 that fit, so the final digit 8 is dropped.
  EXPECT_EQ(FormatFailure(nearly, 0x12345678), nearly + L" failed w/err 0x1234567");
}

TEST_F(ServiceBaseTest, RegistrationFailureLogsAndEndsTheProcessWithoutStarting) {
  control.registrationError = 0x427;
  // Run still expects the dispatcher to return true with error 0: a failed registration is not
  // reported through its result but through EndProcess.
  EXPECT_TRUE(Run({ControlStop}).empty());
  EXPECT_EQ(service.starts, 0);
  // The fake records the code and returns, which lets the test look at the log afterwards.
  EXPECT_THAT(control.endedWith, ::testing::ElementsAre(0x427u));
  EXPECT_THAT(log.Entries(), ::testing::ElementsAre(LoggedEvent{
                                 1, kName, L"Service Registration failed w/err 0x00000427"}));
}

TEST_F(ServiceBaseTest, DispatcherThatCannotRunReturnsFalseWithItsCode) {
  control.startError = 0x427;
  ErrorCode error = 0;
  EXPECT_FALSE(RunDispatcher(service, error));
  EXPECT_EQ(error, 0x427u);
  EXPECT_EQ(control.dispatcherName, kName);
  // The dispatcher was asked for by name but the service was never entered, so no status was
  // reported.
  EXPECT_TRUE(control.Reports().empty());
}

TEST(ProcessExitStatusTest, NoFailureBecomesSuccess) {
  EXPECT_EQ(ProcessExitStatus(0), 0);
  EXPECT_EQ(ProcessExitStatus(5), 5);
  EXPECT_EQ(ProcessExitStatus(255), 255);
  // A process exit status keeps only eight bits: 256 would be seen as 0, success, and 0x427 as 39.
  // Larger codes are therefore held at 255.
  EXPECT_EQ(ProcessExitStatus(256), 255);
  EXPECT_EQ(ProcessExitStatus(0x427), 255);
}

}  // namespace
}  // namespace halcy
