// The resume signal as logind sends it, on a private bus daemon of the
// distribution's own dbus-daemon.

#include "service/sleep_watcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "private_bus.h"

namespace halcy {
namespace {

using namespace std::chrono_literals;

TEST(SleepWatcher, ResumeFromLogindCallsBackAndSleepDoesNot) {
  testing::PrivateBus daemon;
  if (!daemon.Started()) GTEST_SKIP() << daemon.Why();
  std::atomic<int> resumes{0};
  SleepWatcher watcher([&resumes] { ++resumes; }, daemon.Address());
  std::atomic<int> result{1};
  std::thread thread([&] { result = watcher.Run(); });

  testing::BusPeer logind(daemon.Address(), "org.freedesktop.login1");
  ASSERT_TRUE(logind.Ready());
  // The watcher's match must be in place before the first signal counts.
  const auto start = std::chrono::steady_clock::now();
  while (resumes == 0 && std::chrono::steady_clock::now() - start < 10s) {
    ASSERT_TRUE(logind.EmitPrepareForSleep(false));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(resumes, 0) << "no resume seen";
  const int afterResume = resumes;
  ASSERT_TRUE(logind.EmitPrepareForSleep(true));
  // Anyone else on the bus who sends the same signal is not logind.
  testing::BusPeer stranger(daemon.Address(), "");
  ASSERT_TRUE(stranger.EmitPrepareForSleep(false));
  // A last resume from logind shows that the two above were delivered and passed over.
  ASSERT_TRUE(logind.EmitPrepareForSleep(false));
  const auto again = std::chrono::steady_clock::now();
  while (resumes == afterResume && std::chrono::steady_clock::now() - again < 10s) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(resumes, afterResume + 1);

  watcher.Close();
  thread.join();
  EXPECT_EQ(result, 0);
}

TEST(SleepWatcher, CloseBeforeRunEndsItAtOnce) {
  testing::PrivateBus daemon;
  if (!daemon.Started()) GTEST_SKIP() << daemon.Why();
  SleepWatcher watcher([] {}, daemon.Address());
  watcher.Close();
  EXPECT_EQ(watcher.Run(), 0);
}

TEST(SleepWatcher, NoBusMeansNoWatchingAndSaysWhy) {
  SleepWatcher watcher([] {}, "unix:path=/nonexistent/halcy-no-bus");
  EXPECT_EQ(watcher.Run(), -1);
  EXPECT_EQ(watcher.LastError(),
            "connect to the bus unix:path=/nonexistent/halcy-no-bus: No such file or directory");
}

}  // namespace
}  // namespace halcy
