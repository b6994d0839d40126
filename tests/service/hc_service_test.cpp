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
};

// Parts that record what is done to them and whose threads block until the
// stop sequence ends them, as the real ones do.
class FakeParts : public ServiceParts {
 public:
  FakeParts(EventRecorder& recorder, const std::atomic<bool>& stopping, PartsOptions options)
      : recorder_(recorder), stopping_(stopping), options_(std::move(options)) {
    recorder_.Record("parts created");
  }
  ~FakeParts() override { recorder_.Record("parts destroyed"); }

  void RescanDevices() override {
    recorder_.Record("RescanDevices");
    if (options_.onRescan) options_.onRescan(stopping_);
  }
  void ClearDevices() override { recorder_.Record("ClearDevices"); }
  int RunPipeServer() override {
    (options_.pipeRelease ? *options_.pipeRelease : pipeStop_).Wait();
    recorder_.Record("pipe server ended");
    return 0;
  }
  void StopPipeServer() override {
    recorder_.Record("StopPipeServer");
    pipeStop_.Open();
  }
  int RunHotPlugWatcher() override {
    hotPlugClose_.Wait();
    recorder_.Record("hot-plug ended");
    return 0;
  }
  void CloseHotPlugWatcher() override {
    recorder_.Record("CloseHotPlugWatcher");
    hotPlugClose_.Open();
  }

 private:
  EventRecorder& recorder_;
  const std::atomic<bool>& stopping_;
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

  EventRecorder recorder;
  RecordingServiceControl control;
  RecordingEventLog log;
  TestThreadPool pool{recorder};
  PartsOptions options;
  KeyboardServiceSettings settings{.idleInterval = 1ms, .threadEndTimeout = 5000ms};
  ServicePartsFactory makeParts = [this](const std::atomic<bool>& stopping) {
    return std::make_unique<FakeParts>(recorder, stopping, options);
  };
};

TEST_F(HCServiceTest, StartsAndStopsThePartsInOrder) {
  EXPECT_THAT(Run({ControlStop}),
              ElementsAre(Report{2, 1}, Report{4, 0}, Report{3, 2}, Report{1, 0}));
  EXPECT_THAT(recorder.Events(),
              ElementsAre("work queued", "parts created", "thread started", "RescanDevices",
                          "thread started", "CloseHotPlugWatcher", "hot-plug ended", "ClearDevices",
                          "StopPipeServer", "pipe server ended", "parts destroyed"));
  EXPECT_THAT(log.Entries(), ElementsAre(kOnStartEntry, kOnStopEntry));
}

TEST_F(HCServiceTest, StopDuringTheFirstScanLetsTheWorkerFinishItsStartUp) {
  options.onRescan = [this](const std::atomic<bool>& stopping) {
    // The stop flag is what tells a driver stuck in the scan to give up.
    if (WaitUntil([&] { return stopping.load(); })) recorder.Record("scan saw the stop");
  };
  EXPECT_THAT(Run({ControlStop}),
              ElementsAre(Report{2, 1}, Report{4, 0}, Report{3, 2}, Report{1, 0}));
  EXPECT_THAT(
      recorder.Events(),
      ElementsAre("work queued", "parts created", "thread started", "RescanDevices",
                  "scan saw the stop", "thread started", "CloseHotPlugWatcher", "hot-plug ended",
                  "ClearDevices", "StopPipeServer", "pipe server ended", "parts destroyed"));
}

TEST_F(HCServiceTest, RefusedWorkItemStopsTheServiceWithTheCode) {
  pool.queueError = 8;
  EXPECT_THAT(Run({}), ElementsAre(Report{2, 1}, Report{1, 0, 8}));
  EXPECT_THAT(log.Entries(),
              ElementsAre(kOnStartEntry, LoggedEvent{1, L"halcy_tovi-service",
                                                     L"Service Start failed w/err 0x00000008"}));
  EXPECT_TRUE(recorder.Events().empty());
}

TEST_F(HCServiceTest, StopAfterARefusedWorkItemDoesNotWaitForAWorker) {
  pool.queueError = 8;
  CHCService service(control, log, pool, makeParts, settings);
  EXPECT_THROW(service.OnStart(0, nullptr), ErrorCode);
  service.OnStop();
  EXPECT_TRUE(recorder.Events().empty());
}

TEST_F(HCServiceTest, ThreadsThatCouldNotBeCreatedAreNotEnded) {
  pool.refusedThreads = {1};
  Run({ControlStop});
  EXPECT_THAT(recorder.Events(),
              ElementsAre("work queued", "parts created", "thread refused", "RescanDevices",
                          "thread started", "CloseHotPlugWatcher", "hot-plug ended", "ClearDevices",
                          "parts destroyed"));

  EventRecorder second;
  TestThreadPool refusing{second};
  refusing.refusedThreads = {2};
  RecordingServiceControl control2;
  control2.controls = {ControlStop};
  {
    CHCService service(
        control2, log, refusing,
        [&](const std::atomic<bool>& stopping) {
          return std::make_unique<FakeParts>(second, stopping, options);
        },
        settings);
    ErrorCode error = 0;
    RunDispatcher(service, error);
  }
  EXPECT_THAT(second.Events(),
              ElementsAre("work queued", "parts created", "thread started", "RescanDevices",
                          "thread refused", "ClearDevices", "StopPipeServer", "pipe server ended",
                          "parts destroyed"));
}

TEST_F(HCServiceTest, ShutdownReportsStoppedWithoutOnStop) {
  makeParts = [](const std::atomic<bool>&) { return nullptr; };
  EXPECT_THAT(Run({ControlShutdown}), ElementsAre(Report{2, 1}, Report{4, 0}, Report{1, 0}));
  EXPECT_THAT(log.Entries(), ElementsAre(kOnStartEntry));
}

TEST_F(HCServiceTest, PartsThatCannotBeMadeAreLoggedAndTheServiceStillStops) {
  makeParts = [](const std::atomic<bool>&) -> std::unique_ptr<ServiceParts> {
    throw std::runtime_error("no registry");
  };
  EXPECT_THAT(Run({ControlStop}),
              ElementsAre(Report{2, 1}, Report{4, 0}, Report{3, 2}, Report{1, 0}));
  // The worker and the stop run at once: their entries come in either order.
  EXPECT_THAT(
      log.Entries(),
      ::testing::UnorderedElementsAre(
          kOnStartEntry, LoggedEvent{1, L"halcy_tovi-service", L"Service worker failed to start."},
          kOnStopEntry));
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
  EXPECT_THAT(recorder.Events(),
              ElementsAre("work queued", "parts created", "thread started", "RescanDevices",
                          "thread started", "CloseHotPlugWatcher", "hot-plug ended", "ClearDevices",
                          "StopPipeServer", "pipe server ended", "parts destroyed"));
}

// The real registry and request handler with a keyboard whose request is
// still running when the stop comes; only the pipe is played by the test.
class RoutingParts : public ServiceParts {
 public:
  RoutingParts(EventRecorder& recorder, const std::atomic<bool>& stopping)
      : recorder_(recorder),
        deviceOptions_(std::make_shared<testing::TestFactoryOptions>()),
        registry_(testing::MakeTestFactory(deviceOptions_), testing::kTestTable),
        handler_(registry_) {
    deviceOptions_->handler = [this, &stopping](testing::TestDevice& device, const PipeRequest&,
                                                PipeResponse& response) {
      recorder_.Record("request begun");
      // Like a driver on a keyboard that does not answer: it gives up once
      // the stop has begun. It finishes only after the registry was cleared.
      WaitUntil([&] { return stopping.load() && registry_.SnapshotDevices().empty(); });
      response.Fill(device.deviceId, device.productId, StatusOk, nullptr, 0);
      recorder_.Record("request answered");
    };
  }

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
  int RunHotPlugWatcher() override {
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
  makeParts = [this](const std::atomic<bool>& stopping) {
    return std::make_unique<RoutingParts>(recorder, stopping);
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
