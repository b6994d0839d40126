// The hot-plug watcher's hidden window, driven by real window messages.
#include <windows.h>
// Device-change events; after <windows.h>.
#include <dbt.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "hidsim.h"
#include "registry/device_registry.h"
#include "registry/hot_plug_watcher.h"
#include "support/test_device.h"

namespace halcy {
namespace {

using testing::kTestTable;
using testing::TestFactoryOptions;

class HotPlugWatcherWinTest : public ::testing::Test {
 protected:
  void SetUp() override { hidsim::Bus::Instance().Reset(); }

  void TearDown() override {
    if (thread_.joinable()) {
      watcher_.Close();
      thread_.join();
    }
    hidsim::Bus::Instance().Reset();
  }

  void Start() {
    thread_ = std::thread([this] { result_ = watcher_.RunHotPlugWatcher(); });
  }

  // The hidden window, found as any program would find it.
  HWND WaitForWindow() {
    const ULONGLONG deadline = GetTickCount64() + 5000;
    while (GetTickCount64() < deadline) {
      if (HWND window = FindWindowW(L"HCServiceDeviceNotification", L"halcy_tovi-service")) {
        return window;
      }
      Sleep(1);
    }
    return nullptr;
  }

  // Sends the event as the system does; returns when the window has handled it.
  LRESULT SendDeviceChange(HWND window, WPARAM event) {
    DEV_BROADCAST_DEVICEINTERFACE_W broadcast{};
    broadcast.dbcc_size = sizeof broadcast;
    broadcast.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    return SendMessageW(window, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(&broadcast));
  }

  int Join() {
    thread_.join();
    return result_;
  }

  std::shared_ptr<TestFactoryOptions> options_ = std::make_shared<TestFactoryOptions>();
  std::shared_ptr<int> created_ = std::make_shared<int>(0);
  DeviceRegistry registry_{testing::MakeTestFactory(options_, created_), kTestTable};
  HotPlugWatcher watcher_{registry_};
  std::thread thread_;
  int result_ = -2;
};

// A keyboard that never opens is created anew by every scan, so the factory
// count is the number of scans.
TEST_F(HotPlugWatcherWinTest, ArrivalAndRemovalCompleteEachRunOneScanOtherEventsNone) {
  options_->openResult = false;
  testing::PlugAlto("alto");
  Start();
  HWND window = WaitForWindow();
  ASSERT_NE(window, nullptr);

  struct Case {
    WPARAM event;
    int scans;
  };
  const Case cases[] = {
      {DBT_DEVICEARRIVAL, 1},           {DBT_DEVICEREMOVECOMPLETE, 1}, {DBT_DEVICEQUERYREMOVE, 0},
      {DBT_DEVICEREMOVEPENDING, 0},     {DBT_DEVNODES_CHANGED, 0},     {DBT_CONFIGCHANGED, 0},
      {DBT_DEVICEQUERYREMOVEFAILED, 0}, {DBT_CUSTOMEVENT, 0},
  };
  for (const Case& c : cases) {
    const int before = *created_;
    EXPECT_EQ(SendDeviceChange(window, c.event), 1) << std::hex << c.event;
    EXPECT_EQ(*created_ - before, c.scans) << std::hex << c.event;
  }
}

TEST_F(HotPlugWatcherWinTest, ArrivalListsAKeyboardAndRemovalDropsIt) {
  Start();
  HWND window = WaitForWindow();
  ASSERT_NE(window, nullptr);
  auto alto = testing::PlugAlto("alto");
  SendDeviceChange(window, DBT_DEVICEARRIVAL);
  ASSERT_EQ(registry_.SnapshotDevices().size(), 1u);
  hidsim::Bus::Instance().Unplug(alto);
  SendDeviceChange(window, DBT_DEVICEREMOVECOMPLETE);
  EXPECT_TRUE(registry_.SnapshotDevices().empty());
}

TEST_F(HotPlugWatcherWinTest, CloseMessageEndsTheThreadWithZero) {
  Start();
  HWND window = WaitForWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));
  EXPECT_EQ(Join(), 0);
  EXPECT_FALSE(IsWindow(window));
}

TEST_F(HotPlugWatcherWinTest, CloseFromAnotherThreadEndsTheThreadWithZero) {
  Start();
  ASSERT_NE(WaitForWindow(), nullptr);
  watcher_.Close();
  EXPECT_EQ(Join(), 0);
  EXPECT_EQ(FindWindowW(L"HCServiceDeviceNotification", nullptr), nullptr);
}

// The stop sequence may come before the thread has made its window.
TEST_F(HotPlugWatcherWinTest, CloseBeforeTheWindowExistsStillEndsTheThread) {
  watcher_.Close();
  Start();
  EXPECT_EQ(Join(), 0);
}

// `watching` runs on the watcher's thread once the window is registered for
// notifications; one that arrives meanwhile is handled right after it.
TEST_F(HotPlugWatcherWinTest, WatchingRunsOnceTheWindowIsRegisteredAndEventsWaitForIt) {
  HWND windowAtHook = nullptr;
  int scansAtHook = -1;
  std::shared_ptr<hidsim::Device> alto;
  // An arrival is sent, not posted, as the system sends it; it waits for the
  // window's thread.
  std::thread sender;
  thread_ = std::thread([&] {
    result_ = watcher_.RunHotPlugWatcher([&] {
      windowAtHook = FindWindowW(L"HCServiceDeviceNotification", L"halcy_tovi-service");
      alto = testing::PlugAlto("alto-hook");
      sender = std::thread([&] { SendDeviceChange(windowAtHook, DBT_DEVICEARRIVAL); });
      Sleep(50);
      scansAtHook = *created_;
    });
  });
  ASSERT_NE(WaitForWindow(), nullptr);
  const ULONGLONG deadline = GetTickCount64() + 5000;
  while (registry_.SnapshotDevices().empty() && GetTickCount64() < deadline) Sleep(1);
  EXPECT_EQ(registry_.SnapshotDevices().size(), 1u);
  watcher_.Close();
  EXPECT_EQ(Join(), 0);
  sender.join();
  EXPECT_NE(windowAtHook, nullptr);
  EXPECT_EQ(scansAtHook, 0);
  EXPECT_EQ(watcher_.LastError(), "");
}

}  // namespace
}  // namespace halcy
