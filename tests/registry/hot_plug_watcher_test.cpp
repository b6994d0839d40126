/*
 * Checks the path from a system's hot-plug notice to a registry scan. Udev action names and
 * Windows device-change codes are first reduced to one event type, which decides whether a scan
 * runs. The registry tests then pass such events in by hand against a simulated bus, and the
 * watcher tests run the real loop to check how it starts, reports failure and closes.
 */
#include "registry/hot_plug_watcher.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "hidsim.h"
#include "registry/device_registry.h"
#include "support/test_device.h"

namespace halcy {
namespace {

TEST(HotPlugEventTest, ArrivalRemovalAndUdevChangeRunAScanNothingElseDoes) {
  struct Case {
    const char* action;
    HotPlugEvent event;
  };
  // Matching is exact: upper-case "ADD" and the empty string both count as Other.
  const Case udevCases[] = {
      {"add", HotPlugEvent::Arrival},    {"remove", HotPlugEvent::Removal},
      {"change", HotPlugEvent::Changed}, {"bind", HotPlugEvent::Other},
      {"unbind", HotPlugEvent::Other},   {"", HotPlugEvent::Other},
      {"ADD", HotPlugEvent::Other},
  };
  for (const Case& c : udevCases) {
    EXPECT_EQ(HotPlugEventFromUdevAction(c.action), c.event) << c.action;
  }
  struct Code {
    std::uint32_t code;
    HotPlugEvent event;
  };
  // Only 0x8000 and 0x8004 lead to a scan; the three codes between them do not.
  const Code deviceChangeCases[] = {
      {0x8000, HotPlugEvent::Arrival}, {0x8004, HotPlugEvent::Removal},
      {0x8001, HotPlugEvent::Other},   {0x8002, HotPlugEvent::Other},
      {0x8003, HotPlugEvent::Other},   {0x0007, HotPlugEvent::Other},
  };
  for (const Code& c : deviceChangeCases) {
    EXPECT_EQ(HotPlugEventFromDeviceChange(c.code), c.event) << c.code;
  }
  EXPECT_TRUE(EventRunsScan(HotPlugEvent::Arrival));
  EXPECT_TRUE(EventRunsScan(HotPlugEvent::Removal));
  EXPECT_TRUE(EventRunsScan(HotPlugEvent::Changed));
  EXPECT_FALSE(EventRunsScan(HotPlugEvent::Other));
}

class HotPlugRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { hidsim::Bus::Instance().Reset(); }
  void TearDown() override { hidsim::Bus::Instance().Reset(); }

  std::shared_ptr<testing::TestFactoryOptions> options_ =
      std::make_shared<testing::TestFactoryOptions>();
  DeviceRegistry registry_{testing::MakeTestFactory(options_), testing::kTestTable};
};

TEST_F(HotPlugRegistryTest, EventsKeepTheRegistryInStepWithWhatIsPlugged) {
  auto alto = testing::PlugAlto("alto-0");
  // The keyboard is already plugged in, so the empty list below shows that no scan ran.
  EXPECT_FALSE(HandleHotPlugEvent(HotPlugEvent::Other, registry_));
  EXPECT_TRUE(registry_.SnapshotDevices().empty());
  EXPECT_TRUE(HandleHotPlugEvent(HotPlugEvent::Arrival, registry_));
  ASSERT_EQ(registry_.SnapshotDevices().size(), 1u);

  hidsim::Bus::Instance().Unplug(alto);
  EXPECT_FALSE(HandleHotPlugEvent(HotPlugEvent::Other, registry_));
  // The unplugged keyboard stays listed until an event that runs a scan arrives.
  EXPECT_EQ(registry_.SnapshotDevices().size(), 1u);
  EXPECT_TRUE(HandleHotPlugEvent(HotPlugEvent::Removal, registry_));
  EXPECT_TRUE(registry_.SnapshotDevices().empty());
}

// The watcher's thread ends on Close(), whether it comes before or during the
// run. Where this machine gives no udev monitor the run ends at once with -1.
TEST_F(HotPlugRegistryTest, CloseEndsTheWatcher) {
  {
    HotPlugWatcher watcher(registry_);
    // Closing comes first and the run is on this same thread, so the request must be remembered or
    // the call would never return.
    watcher.Close();
    const int result = watcher.RunHotPlugWatcher();
    if (result == -1) GTEST_SKIP() << "no udev monitor can be opened on this machine";
    EXPECT_EQ(result, 0);
  }
  HotPlugWatcher watcher(registry_);
  auto run = std::async(std::launch::async, [&] { return watcher.RunHotPlugWatcher(); });
  // This may land before or after the loop has started on the other thread, and the run has to end
  // with 0 either way.
  watcher.Close();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
}

// `watching` runs once, on the watcher's own thread, once the monitor is
// receiving; a close asked for meanwhile is honoured after it.
TEST_F(HotPlugRegistryTest, WatchingRunsOnTheWatcherThreadBeforeTheLoop) {
  HotPlugWatcher watcher(registry_);
  int calls = 0;
  std::thread::id caller;
  const int result = watcher.RunHotPlugWatcher([&] {
    ++calls;
    caller = std::this_thread::get_id();
    // Closing from inside the callback lets the run end without a second thread.
    watcher.Close();
  });
  if (result == -1) {
    // A failed start must leave a reason behind, which the skip message then shows.
    EXPECT_NE(watcher.LastError(), "");
    GTEST_SKIP() << "no udev monitor on this machine: " << watcher.LastError();
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(caller, std::this_thread::get_id());
  EXPECT_EQ(watcher.LastError(), "");
}

}  // namespace
}  // namespace halcy
