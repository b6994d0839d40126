// The power broadcast as the system sends it to top-level windows. Wine
// sends none when its host sleeps, so the test sends the message itself:
// this covers the window, its procedure and the close, not the system's
// own delivery.

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "service/sleep_watcher.h"

namespace halcy {
namespace {

using namespace std::chrono_literals;

HWND WaitForWindow() {
  for (int i = 0; i < 500; ++i) {
    if (HWND window = FindWindowW(L"HCServicePowerNotification", nullptr)) return window;
    std::this_thread::sleep_for(10ms);
  }
  return nullptr;
}

TEST(SleepWatcherWindows, AutomaticResumeCallsBackAndSuspendDoesNot) {
  std::atomic<int> resumes{0};
  SleepWatcher watcher([&resumes] { ++resumes; });
  std::atomic<int> result{1};
  std::thread thread([&] { result = watcher.Run(); });
  HWND window = WaitForWindow();
  if (window == nullptr) {
    watcher.Close();
    thread.join();
    GTEST_SKIP() << "no window (a prefix without a graphics driver cannot make one)";
  }
  EXPECT_EQ(SendMessageW(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0), TRUE);
  EXPECT_EQ(resumes, 0);
  EXPECT_EQ(SendMessageW(window, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0), TRUE);
  EXPECT_EQ(resumes, 1);
  watcher.Close();
  thread.join();
  EXPECT_EQ(result, 0);
}

TEST(SleepWatcherWindows, CloseBeforeRunEndsItAtOnce) {
  SleepWatcher watcher([] {});
  watcher.Close();
  const int result = watcher.Run();
  if (result == -1)
    GTEST_SKIP() << "no window (a prefix without a graphics driver cannot make one)";
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace halcy
