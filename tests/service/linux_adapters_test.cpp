/*
 * Checks the Linux event log, thread pool and text helpers from the outside, by what callers can
 * observe. The log test captures standard error around the calls. The thread tests use promises as
 * gates: a thread blocks on one until the test opens it, so the order of events doesn't depend on
 * timing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "service/event_log_linux.h"
#include "service/text.h"
#include "service/thread_pool.h"

namespace halcy {
namespace {

using namespace std::chrono_literals;

TEST(SyslogEventLogTest, EchoesEachEntryToStandardErrorUnderItsSource) {
  std::unique_ptr<EventLog> log = MakeSyslogEventLog(true);
  ::testing::internal::CaptureStderr();
  std::unique_ptr<EventSource> source = log->OpenSource(L"halcy_tovi-service");
  ASSERT_NE(source, nullptr);
  source->Report(4, EventServiceStarting, L"halcy_tovi-service", L"HCWindowsService in OnStart");
  source->Report(1, EventSequenceFailed, L"halcy_tovi-service",
                 L"Service Start failed w/err 0x00000005");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "halcy_tovi-service: HCWindowsService in OnStart\n"
            "halcy_tovi-service: Service Start failed w/err 0x00000005\n");

  std::unique_ptr<EventLog> quiet = MakeSyslogEventLog(false);
  ::testing::internal::CaptureStderr();
  // The source is a temporary that lives to the end of this statement, so Report still has a live
  // object.
  quiet->OpenSource(L"halcy_tovi-service")
      ->Report(4, EventServiceStarting, L"halcy_tovi-service", L"x");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(LinuxThreadPoolTest, ThreadsCanBeWaitedForWithATimeLimit) {
  std::unique_ptr<ThreadPool> pool = MakeThreadPool();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::unique_ptr<ServiceThread> thread = pool->StartThread([released] { released.wait(); });
  ASSERT_NE(thread, nullptr);
  // The thread is still blocked on the gate here, so the wait has to time out.
  EXPECT_FALSE(thread->WaitFor(1ms));
  release->set_value();
  EXPECT_TRUE(thread->WaitFor(5s));
}

TEST(LinuxThreadPoolTest, HandleOfARunningThreadLetsGoWithoutWaiting) {
  std::unique_ptr<ThreadPool> pool = MakeThreadPool();
  auto release = std::make_shared<std::promise<void>>();
  // Shared ownership keeps this promise alive inside the thread while set_value finishes, even if
  // the test has already returned.
  auto ended = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::future<void> endedFuture = ended->get_future();
  // The returned handle is discarded at the semicolon. If its destructor joined, the test would
  // hang here, because the gate opens only afterwards.
  pool->StartThread([released, ended] {
    released.wait();
    ended->set_value();
  });
  release->set_value();
  EXPECT_EQ(endedFuture.wait_for(5s), std::future_status::ready);
}

TEST(LinuxThreadPoolTest, QueuedWorkRunsOnAThreadOfItsOwn) {
  std::promise<std::thread::id> ran;
  std::future<std::thread::id> ranOn = ran.get_future();
  {
    std::unique_ptr<ThreadPool> pool = MakeThreadPool();
    EXPECT_EQ(pool->QueueLongRunningWork([&] { ran.set_value(std::this_thread::get_id()); }), 0u);
  }
  ASSERT_EQ(ranOn.wait_for(0s), std::future_status::ready);  // the pool joined it
  EXPECT_TRUE(ranOn.get() != std::this_thread::get_id());
}

TEST(TextTest, FileNamesSurviveTheWideRoundTripEvenWhenNotUtf8) {
  // The last three hold bytes that are not valid UTF-8: 0xFF and 0xFE, a lead byte without its
  // continuation, and an encoded surrogate.
  const std::string names[] = {"/opt/halcy tools/Halcy_Tovi-Service",
                               "/opt/caf\xc3\xa9/\xf0\x9f\x8e\xb9", "/opt/\xff\xfe/x", "\xc3",
                               "\xed\xa0\x80"};
  for (const std::string& name : names) EXPECT_EQ(Narrow(Widen(name)), name);
  EXPECT_EQ(Widen("caf\xc3\xa9"), L"caf\u00e9");
  EXPECT_EQ(Narrow(L"caf\u00e9"), "caf\xc3\xa9");
}

TEST(TextTest, ErrorCodesAndCaseFolding) {
  EXPECT_EQ(Hex8(0), L"0x00000000");
  EXPECT_EQ(Hex8(0xABCDEF12), L"0xabcdef12");
  EXPECT_TRUE(EqualsIgnoringCase(L"InStAlL", L"install"));
  EXPECT_FALSE(EqualsIgnoringCase(L"install", L"instal"));
  // '[' (0x5B) and '{' (0x7B) differ by 0x20, as 'A' and 'a' do, so folding by that bit alone
  // would wrongly match them.
  EXPECT_FALSE(EqualsIgnoringCase(L"[nstall", L"{nstall"));
}

}  // namespace
}  // namespace halcy
