#include "service/hc_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "hidsim.h"
#include "registry/device_registry.h"
#include "service_fakes.h"
#include "serving/request_handler.h"
#include "support/test_device.h"

namespace halcy {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::EventRecorder;
using testing::LoggedEvent;
using testing::RecordingEventLog;
using testing::RecordingServiceControl;
using testing::TestThreadPool;

// Opened once; waited on by a thread until then, up to a few seconds.
class Latch {
 public:
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

bool WaitUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 5000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

struct PartsOptions {
  std::function<void(const std::atomic<bool>& stopping)> onRescan;
  // Set: the pipe server ignores its stop and ends only when this opens.
  std::shared_ptr<Latch> pipeRelease;
  // What Listen() returns, and what it does first.
  ErrorCode listenError = 0;
  std::function<void()> onListen;
  // The watcher cannot start: it ends at once without watching.
  bool hotPlugFails = false;
  // The pipe server ends by itself once it serves.
  bool pipeServerEnds = false;
};

// Parts that record what is done to them and whose threads block until the
// stop sequence ends them, as the real ones do.
class FakeParts : public ServiceParts {
 public:
  FakeParts(EventRecorder& recorder, const ServicePartsContext& context, PartsOptions options)
      : recorder_(recorder), stopping_(context.stopping), options_(std::move(options)) {
    recorder_.Record("parts created");
  }
  ~FakeParts() override { recorder_.Record("parts destroyed"); }

  ErrorCode Listen() override {
    if (options_.onListen) options_.onListen();
    recorder_.Record("Listen");
    return options_.listenError;
  }

  void RescanDevices() override {
    recorder_.Record("RescanDevices");
    if (options_.onRescan) options_.onRescan(*stopping_);
  }
  void ClearDevices() override { recorder_.Record("ClearDevices"); }
  int RunPipeServer() override {
    if (options_.pipeServerEnds) {
      recorder_.Record("pipe server failed");
      return -1;
    }
    (options_.pipeRelease ? *options_.pipeRelease : pipeStop_).Wait();
    recorder_.Record("pipe server ended");
    return 0;
  }
  void StopPipeServer() override {
    recorder_.Record("StopPipeServer");
    pipeStop_.Open();
  }
  int RunHotPlugWatcher(const std::function<void()>& watching) override {
    if (options_.hotPlugFails) {
      recorder_.Record("hot-plug failed");
      return -1;
    }
    recorder_.Record("watching");
    watching();
    hotPlugClose_.Wait();
    recorder_.Record("hot-plug ended");
    return 0;
  }
  void CloseHotPlugWatcher() override {
    recorder_.Record("CloseHotPlugWatcher");
    hotPlugClose_.Open();
  }
  void ReplayLighting() override { recorder_.Record("ReplayLighting"); }

 private:
  EventRecorder& recorder_;
  std::shared_ptr<const std::atomic<bool>> stopping_;
  PartsOptions options_;
  Latch pipeStop_;
  Latch hotPlugClose_;
};

struct Report {
  std::uint32_t state;
  std::uint32_t checkPoint;
  std::uint32_t exitCode = 0;
  bool operator==(const Report&) const = default;
};

void PrintTo(const Report& r, std::ostream* os) {
  *os << "{state " << r.state << ", check point " << r.checkPoint << ", exit " << r.exitCode << "}";
}

const LoggedEvent kOnStartEntry{4, L"halcy_tovi-service", L"HCWindowsService in OnStart"};
const LoggedEvent kOnStopEntry{4, L"halcy_tovi-service", L"HCWindowsService in OnStop"};

class HCServiceTest : public ::testing::Test {
 protected:
  std::vector<Report> Run(std::vector<std::uint32_t> controls) {
    control.controls = std::move(controls);
    {
      CHCService service(control, log, pool, makeParts, settings);
      ErrorCode error = 0;
      EXPECT_TRUE(RunDispatcher(service, error));
    }
    std::vector<Report> reports;
    for (const ServiceStatus& s : control.Reports()) {
      reports.push_back({s.currentState, s.checkPoint, s.win32ExitCode});
    }
    return reports;
  }

  bool Stopped() {
    const std::vector<ServiceStatus> reports = control.Reports();
    return !reports.empty() && reports.back().currentState == ServiceStopped;
  }

  EventRecorder recorder;
  RecordingServiceControl control;
  RecordingEventLog log;
  TestThreadPool pool{recorder};
  PartsOptions options;
  KeyboardServiceSettings settings{.idleInterval = 1ms, .threadEndTimeout = 5000ms};
  ServicePartsFactory makeParts = [this](const ServicePartsContext& context) {
    return std::make_unique<FakeParts>(recorder, context, options);
  };
};

TEST_F(HCServiceTest, StartsAndStopsThePartsInOrder) {
  EXPECT_THAT(Run({ControlStop}),
              ElementsAre(Report{2, 1}, Report{4, 0}, Report{3, 2}, Report{1, 0}));
  EXPECT_THAT(
      recorder.Events(),
      ElementsAre("parts created", "thread started", "Listen", "work queued", "thread started",
                  "watching", "RescanDevices", "CloseHotPlugWatcher", "hot-plug ended",
                  "ClearDevices", "StopPipeServer", "pipe server ended", "parts destroyed"));
  EXPECT_THAT(log.Entries(), ElementsAre(kOnStartEntry, kOnStopEntry));
}

TEST_F(HCServiceTest, StopDuringTheFirstScanLetsTheWorkerFinishItsStartUp) {
  options.onRescan = [this](const std::atomic<bool>& stopping) {
    // The stop flag is what tells a driver stuck in the scan to give up.
    if (WaitUntil([&] { return stopping.load(); })) recorder.Record("scan saw the stop");
  };
  EXPECT_THAT(Run({ControlStop}),
              ElementsAre(Report{2, 1}, Report{4, 0}, Report{3, 2}, Report{1, 0}));
  EXPECT_THAT(recorder.Events(),
              ElementsAre("parts created", "thread started", "Listen", "work queued",
                          "thread started", "watching", "RescanDevices", "scan saw the stop",
                          "CloseHotPlugWatcher", "hot-plug ended", "ClearDevices", "StopPipeServer",
                          "pipe server ended", "parts destroyed"));
}

TEST_F(HCServiceTest, RefusedWorkItemStopsTheServiceWithTheCode) {
  pool.queueError = 8;
  EXPECT_THAT(Run({}), ElementsAre(Report{2, 1}, Report{1, 0, 8}));
  EXPECT_THAT(log.Entries(),
              ElementsAre(kOnStartEntry, LoggedEvent{1, L"halcy_tovi-service",
                                                     L"Service Start failed w/err 0x00000008"}));
  EXPECT_THAT(log.Ids(), ElementsAre(EventServiceStarting, EventSequenceFailed));
  // No thread was started and no keyboard scanned; the endpoint went again.
  EXPECT_THAT(recorder.Events(),
              ElementsAre("parts created", "thread started", "Listen", "parts destroyed"));
}

TEST_F(HCServiceTest, StopAfterARefusedWorkItemDoesNotWaitForAWorker) {
  pool.queueError = 8;
  CHCService service(control, log, pool, makeParts, settings);
  EXPECT_THROW(service.OnStart(0, nullptr), ErrorCode);
  service.OnStop();
  EXPECT_THAT(recorder.Events(),
              ElementsAre("parts created", "thread started", "Listen", "parts destroyed"));
}

TEST_F(HCServiceTest, ThreadsThatCouldNotBeCreatedAreNotEnded) {
  pool.refusedThreads = {1};
  Run({ControlStop});
  EXPECT_THAT(recorder.Events(),
              ElementsAre("parts created", "thread refused", "work queued", "thread started",
                          "watching", "RescanDevices", "CloseHotPlugWatcher", "hot-plug ended",
                          "ClearDevices", "parts destroyed"));

  EventRecorder second;
  TestThreadPool refusing{second};
  refusing.refusedThreads = {2};
  RecordingServiceControl control2;
  control2.controls = {ControlStop};
  {
    CHCService service(
        control2, log, refusing,
        [&](const ServicePartsContext& context) {
          return std::make_unique<FakeParts>(second, context, options);
        },
        settings);
    ErrorCode error = 0;
    RunDispatcher(service, error);
  }
  EXPECT_THAT(second.Events(),
              ElementsAre("parts created", "thread started", "Listen", "work queued",
                          "thread refused", "RescanDevices", "ClearDevices", "StopPipeServer",
                          "pipe server ended", "parts destroyed"));
}

TEST_F(HCServiceTest, ShutdownReportsStoppedWithoutOnStop) {
  makeParts = [](const ServicePartsContext&) { return nullptr; };
  EXPECT_THAT(Run({ControlShutdown}), ElementsAre(Report{2, 1}, Report{4, 0}, Report{1, 0}));
  EXPECT_THAT(log.Entries(), ElementsAre(kOnStartEntry));
}

// Without its parts the service has no endpoint: the start fails.
TEST_F(HCServiceTest, PartsThatCannotBeMadeFailTheStart) {
  makeParts = [](const ServicePartsContext&) -> std::unique_ptr<ServiceParts> {
    throw std::runtime_error("no registry");
  };
  EXPECT_THAT(Run({}), ElementsAre(Report{2, 1}, Report{1, 0}));
  EXPECT_THAT(log.Entries(), ElementsAre(kOnStartEntry, LoggedEvent{1, L"halcy_tovi-service",
                                                                    L"Service failed to start."}));
  EXPECT_THAT(log.Ids(), ElementsAre(EventServiceStarting, EventSequenceError));
}

// The endpoint exists before the manager hears "running"; one that cannot be
// made stops the service with the system's code before any keyboard is
// scanned or any thread started.
TEST_F(HCServiceTest, EndpointIsMadeBeforeTheServiceReportsRunning) {
  std::vector<std::uint32_t> statesAtListen;
  options.onListen = [&] {
    for (const ServiceStatus& s : control.Reports()) statesAtListen.push_back(s.currentState);
  };
  Run({ControlStop});
  EXPECT_THAT(statesAtListen, ElementsAre(ServiceStartPending));
}

TEST_F(HCServiceTest, EndpointThatCannotBeMadeStopsTheServiceWithTheCode) {
  options.listenError = 98;
  EXPECT_THAT(Run({}), ElementsAre(Report{2, 1}, Report{1, 0, 98}));
  EXPECT_THAT(log.Entries(),
              ::testing::Contains(
                  LoggedEvent{1, L"halcy_tovi-service", L"Service Start failed w/err 0x00000062"}));
  EXPECT_THAT(recorder.Events(),
              ElementsAre("parts created", "thread started", "Listen", "parts destroyed"));
}

// Nothing to watch with: the worker still runs the first scan, then the
// service stops itself with an error code, for the manager to restart it.
TEST_F(HCServiceTest, WatcherThatCannotStartStopsTheServiceWithAnErrorAfterTheFirstScan) {
  options.hotPlugFails = true;
  control.beforeControls = [this] { ASSERT_TRUE(WaitUntil([this] { return Stopped(); })); };
  EXPECT_THAT(Run({ControlStop}),
              ElementsAre(Report{2, 1}, Report{4, 0}, Report{3, 2}, Report{1, 0, 1066}));
  EXPECT_THAT(
      recorder.Events(),
      ElementsAre("parts created", "thread started", "Listen", "work queued", "thread started",
                  "hot-plug failed", "RescanDevices", "CloseHotPlugWatcher", "ClearDevices",
                  "StopPipeServer", "pipe server ended", "parts destroyed"));
  EXPECT_THAT(log.Entries(),
              ElementsAre(kOnStartEntry,
                          LoggedEvent{1, L"halcy_tovi-service",
                                      L"The hot-plug watcher has ended: the service stops with an "
                                      L"error, so that it can be started again"},
                          kOnStopEntry));
}

// A pipe server that ends serves no one: the same stop, with the same code;
// the stop control that follows finds the service stopped and does nothing.
TEST_F(HCServiceTest, PipeServerThatEndsStopsTheServiceWithAnError) {
  options.pipeServerEnds = true;
  control.beforeControls = [this] { ASSERT_TRUE(WaitUntil([this] { return Stopped(); })); };
  EXPECT_THAT(Run({ControlStop}),
              ElementsAre(Report{2, 1}, Report{4, 0}, Report{3, 2}, Report{1, 0, 1066}));
  EXPECT_THAT(
      recorder.Events(),
      ElementsAre("parts created", "thread started", "Listen", "work queued", "thread started",
                  "watching", "RescanDevices", "pipe server failed", "CloseHotPlugWatcher",
                  "hot-plug ended", "ClearDevices", "StopPipeServer", "parts destroyed"));
  EXPECT_EQ(log.Entries().at(1).second,
            L"The pipe server has ended: the service stops with an error, so that it can be "
            L"started again");
  // Each kind of entry has its own event id.
  EXPECT_THAT(log.Ids(), ElementsAre(EventServiceStarting, EventPartEnded, EventServiceStopping));
}

// A resume reaches the parts, which queue the replay.
TEST_F(HCServiceTest, ResumeQueuesTheReplayWhileTheServiceRuns) {
  control.beforeControls = [this] {
    ASSERT_TRUE(recorder.WaitFor("RescanDevices"));
    control.SendControl(ControlPowerEvent, kPowerResumeAutomatic);
  };
  Run({ControlStop});
  EXPECT_THAT(recorder.Events(),
              ElementsAre("parts created", "thread started", "Listen", "work queued",
                          "thread started", "watching", "RescanDevices", "ReplayLighting",
                          "CloseHotPlugWatcher", "hot-plug ended", "ClearDevices", "StopPipeServer",
                          "pipe server ended", "parts destroyed"));
  EXPECT_THAT(log.Ids(),
              ElementsAre(EventServiceStarting, EventPowerResumed, EventServiceStopping));
}

// The pending reports say how long the manager should wait: a stop may wait
// for two threads, each up to the thread time-out.
TEST_F(HCServiceTest, PendingReportsCarryWaitHintsThatCoverTheWaits) {
  Run({ControlStop});
  std::vector<std::pair<std::uint32_t, std::uint32_t>> hints;
  for (const ServiceStatus& s : control.Reports()) hints.emplace_back(s.currentState, s.waitHint);
  EXPECT_THAT(hints, ElementsAre(std::pair{2u, 5000u}, std::pair{4u, 0u}, std::pair{3u, 15000u},
                                 std::pair{1u, 0u}));
}

// The idle worker waits on the stop itself: a stop does not wait out the
// interval (a test that would otherwise run for an hour).
TEST_F(HCServiceTest, IdleWorkerSeesTheStopAtOnce) {
  settings.idleInterval = std::chrono::hours(1);
  EXPECT_THAT(Run({ControlStop}),
              ElementsAre(Report{2, 1}, Report{4, 0}, Report{3, 2}, Report{1, 0}));
}

// A driver's share of the stop flag stays valid after the service object
// that set it has gone.
TEST_F(HCServiceTest, StopFlagOutlivesTheService) {
  std::shared_ptr<const std::atomic<bool>> flag;
  makeParts = [&](const ServicePartsContext& context) {
    flag = context.stopping;
    return std::make_unique<FakeParts>(recorder, context, options);
  };
  Run({ControlStop});
  ASSERT_TRUE(flag);
  EXPECT_TRUE(flag->load());
}

TEST_F(HCServiceTest, PipeServerThatDoesNotEndInTimeKeepsItsPartsAlive) {
  options.pipeRelease = std::make_shared<Latch>();
  settings.threadEndTimeout = 20ms;
  EXPECT_THAT(Run({ControlStop}),
              ElementsAre(Report{2, 1}, Report{4, 0}, Report{3, 2}, Report{1, 0}));
  // The registry and its lock outlive the thread that may still use them.
  EXPECT_FALSE(recorder.Has("parts destroyed"));
  options.pipeRelease->Open();
  EXPECT_TRUE(recorder.WaitFor("parts destroyed"));
  EXPECT_THAT(
      recorder.Events(),
      ElementsAre("parts created", "thread started", "Listen", "work queued", "thread started",
                  "watching", "RescanDevices", "CloseHotPlugWatcher", "hot-plug ended",
                  "ClearDevices", "StopPipeServer", "pipe server ended", "parts destroyed"));
}

// The real registry and request handler with a keyboard whose request is
// still running when the stop comes; only the pipe is played by the test.
class RoutingParts : public ServiceParts {
 public:
  RoutingParts(EventRecorder& recorder, const ServicePartsContext& context)
      : recorder_(recorder),
        deviceOptions_(std::make_shared<testing::TestFactoryOptions>()),
        registry_(testing::MakeTestFactory(deviceOptions_), testing::kTestTable),
        handler_(registry_) {
    deviceOptions_->handler = [this, stopping = context.stopping](testing::TestDevice& device,
                                                                  const PipeRequest&,
                                                                  PipeResponse& response) {
      recorder_.Record("request begun");
      // Like a driver on a keyboard that does not answer: it gives up once
      // the stop has begun. It finishes only after the registry was cleared.
      WaitUntil([&] { return stopping->load() && registry_.SnapshotDevices().empty(); });
      response.Fill(device.deviceId, device.productId, StatusOk, nullptr, 0);
      recorder_.Record("request answered");
    };
  }

  ErrorCode Listen() override { return 0; }
  void RescanDevices() override { registry_.RescanDevices(); }
  void ClearDevices() override {
    registry_.ClearDevices();
    recorder_.Record("ClearDevices");
  }
  int RunPipeServer() override {
    recorder_.Record("reply status " + std::to_string(Request()));
    stop_.Wait();
    recorder_.Record("late reply status " + std::to_string(Request()));
    return 0;
  }
  void StopPipeServer() override { stop_.Open(); }
  int RunHotPlugWatcher(const std::function<void()>& watching) override {
    watching();
    close_.Wait();
    return 0;
  }
  void CloseHotPlugWatcher() override { close_.Open(); }

 private:
  int Request() {
    const std::uint8_t request[] = {0x00, 0xFE, 0xFF, 0xFF, 0x01, 0x00, 0x2F};
    std::uint8_t reply[kMessageAreaSize];
    std::uint32_t replyLength = 0;
    handler_.HandleClientRequest(request, sizeof request, reply, replyLength);
    return replyLength >= kHeaderSize ? reply[6] : -1;
  }

  EventRecorder& recorder_;
  std::shared_ptr<testing::TestFactoryOptions> deviceOptions_;
  DeviceRegistry registry_;
  RequestHandler handler_;
  Latch stop_;
  Latch close_;
};

TEST_F(HCServiceTest, StopCompletesWhileAKeyboardRequestIsInFlight) {
  hidsim::Bus::Instance().Reset();
  testing::PlugAlto("/dev/hidraw-test0");
  makeParts = [this](const ServicePartsContext& context) {
    return std::make_unique<RoutingParts>(recorder, context);
  };
  control.beforeControls = [this] { ASSERT_TRUE(recorder.WaitFor("request begun")); };
  EXPECT_THAT(Run({ControlStop}),
              ElementsAre(Report{2, 1}, Report{4, 0}, Report{3, 2}, Report{1, 0}));
  // The running request finished on its device after the clear; the next one
  // found no device.
  std::vector<std::string> events = recorder.Events();
  events.erase(std::remove_if(events.begin(), events.end(),
                              [](const std::string& e) { return e.find("thread") == 0; }),
               events.end());
  EXPECT_THAT(events, ElementsAre("work queued", "request begun", "ClearDevices",
                                  "request answered", "reply status 0", "late reply status 2"));
  hidsim::Bus::Instance().Reset();
}

}  // namespace
}  // namespace halcy
