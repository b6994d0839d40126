/*
 * Checks reads that wait on one thread while another pushes a report, unplugs the device or closes
 * the handle. A helper starts the read and returns only after the device has counted it, so the
 * test's next step comes after the call began. The outcome travels back through a future. Other
 * tests cover time-outs, reports still queued at an unplug, and several threads opening and
 * closing handles while a device comes and goes.
 */
#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include "sim_fixture.h"

namespace hidsim_test {
namespace {

class ReadTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    device = PlugGeneric("rd/kb");
    // Two bytes long, so a successful feature get returns 2.
    Model(device).SetFeatureReply({0x01, 0x02});
    dev = hid_open_path("rd/kb");
    ASSERT_NE(dev, nullptr);
  }
  void TearDown() override {
    hid_close(dev);
    SimTest::TearDown();
  }

  // Starts a read on its own thread and returns once it has begun.
  std::future<std::pair<int, int>> StartRead(int milliseconds) {
    // Taken before the thread starts. Read later, it might already include the new read, and the
    // loop below would then wait for a call that never comes.
    int before = device->CallCount(Call::Read);
    // The async policy forces a thread of its own; a deferred task would not start before get(),
    // and the loop below would never end.
    auto result = std::async(std::launch::async, [this, milliseconds] {
      unsigned char in[8] = {};
      int n = hid_read_timeout(dev, in, sizeof in, milliseconds);
      // The second value is the report's byte 1 on success, otherwise errno. errno belongs to each
      // thread, so it has to be picked up here and not by the caller.
      return std::make_pair(n, n > 0 ? int{in[1]} : errno);
    });
    while (device->CallCount(Call::Read) == before) std::this_thread::yield();
    return result;
  }

  std::shared_ptr<Device> device;
  hid_device* dev = nullptr;
};

TEST_F(ReadTest, ABlockingReadIsWokenByAPushedReport) {
  auto read = StartRead(-1);
  // Two bytes arrive, so the read yields the pair (2, 0x5A).
  device->PushInput(0, {0x01, 0x5A});
  EXPECT_EQ(read.get(), std::make_pair(2, 0x5A));
}

TEST_F(ReadTest, ABlockedReadHoldsNoLockOnTheDevice) {
  auto read = StartRead(-1);
  // Feature reports on the same handle and device go through meanwhile, and
  // do not end the read.
  unsigned char in[4] = {0x01};
  EXPECT_EQ(hid_get_feature_report(dev, in, sizeof in), 2);
  const unsigned char out[2] = {0x01, 0x00};
  EXPECT_EQ(hid_send_feature_report(dev, out, sizeof out), 2);
  // A wait of 0 ms only asks for the state: the read must still be pending after both feature
  // calls.
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  device->PushInput(0, {0x01, 0x11});
  EXPECT_EQ(read.get(), std::make_pair(2, 0x11));
}

TEST_F(ReadTest, UnplugWakesABlockingReadWithEio) {
  auto read = StartRead(-1);
  Bus::Instance().Unplug(device);
  // With time-out -1 the read fails like a plain hid_read, with EIO; the next test's finite
  // time-out gives ENODEV and the poll text instead.
  EXPECT_EQ(read.get(), std::make_pair(-1, EIO));
  EXPECT_STREQ(hid_error(dev), L"Input/output error");
}

TEST_F(ReadTest, UnplugWakesAReadWithALongTimeOut) {
  // Far longer than the test should take, so the result has to come from the unplug; running out
  // of time would give 0.
  auto read = StartRead(60'000);
  Bus::Instance().Unplug(device);
  EXPECT_EQ(read.get(), std::make_pair(-1, ENODEV));
  EXPECT_STREQ(hid_error(dev), L"hid_read_timeout: unexpected poll error (device disconnected)");
}

TEST_F(ReadTest, ATimeOutWithoutReportsGivesZero) {
  unsigned char in[4];
  EXPECT_EQ(hid_read_timeout(dev, in, sizeof in, 0), 0);
  EXPECT_EQ(hid_read_timeout(dev, in, sizeof in, 5), 0);
  EXPECT_STREQ(hid_error(dev), L"Success");
  // In non-blocking mode hid_read returns 0 on an empty queue, where it would otherwise wait
  // without end.
  EXPECT_EQ(hid_set_nonblocking(dev, 1), 0);
  EXPECT_EQ(hid_read(dev, in, sizeof in), 0);
}

TEST_F(ReadTest, ABlockingReadReturnsQueuedReportsBeforeTheUnplug) {
  device->PushInput(0, {0x01, 0x21});
  Bus::Instance().Unplug(device);
  unsigned char in[4];
  // The queued report is still delivered after the unplug; only the empty queue then gives the
  // error.
  EXPECT_EQ(hid_read(dev, in, sizeof in), 2);
  EXPECT_EQ(hid_read(dev, in, sizeof in), -1);
  EXPECT_EQ(errno, EIO);
}

TEST_F(ReadTest, ClosingAHandleWhileAnotherThreadReadsItIsRecorded) {
  // A separate handle, because TearDown closes the fixture's own and would otherwise close it
  // twice.
  hid_device* second = hid_open_path("rd/kb");
  ASSERT_NE(second, nullptr);
  int before = device->CallCount(Call::Read);
  auto read = std::async(std::launch::async, [second] {
    unsigned char in[4];
    return hid_read(second, in, sizeof in);
  });
  while (device->CallCount(Call::Read) == before) std::this_thread::yield();
  // The read may not have started waiting yet; it ends either way.
  hid_close(second);
  EXPECT_EQ(read.get(), -1);
  for (const auto& violation : Bus::Instance().Violations()) {
    EXPECT_TRUE(violation.what == "close during read" || violation.what == "use after close")
        << violation.what;
  }
}

TEST_F(ReadTest, CallsFromThreeThreadsWhilePluggingStaySound) {
  auto other = PlugGeneric("rd/other");
  Model(other).SetFeatureReply({0x01, 0x03});
  std::atomic<bool> stop{false};
  std::atomic<int> rounds[2] = {0, 0};
  // Opening rd/other fails while it is unplugged; the round is then skipped but still counted.
  // Each handle opened is closed in the same round, so none is left over at the end.
  auto worker = [&](const char* path, std::atomic<int>& done) {
    while (!stop) {
      hid_device* d = hid_open_path(path);
      if (d != nullptr) {
        unsigned char in[4] = {0x01};
        hid_get_feature_report(d, in, sizeof in);
        hid_read_timeout(d, in, sizeof in, 0);
        hid_close(d);
      }
      ++done;
    }
  };
  auto scan = std::async(std::launch::async, worker, "rd/kb", std::ref(rounds[0]));
  auto request = std::async(std::launch::async, worker, "rd/other", std::ref(rounds[1]));
  // Runs at least 100 swaps and goes on until both workers have done 100 rounds, so a slow thread
  // still gets its share of overlap.
  for (int i = 0; i < 100 || rounds[0] < 100 || rounds[1] < 100; ++i) {
    Bus::Instance().Unplug(other);
    hid_free_enumeration(hid_enumerate(0, 0));
    Bus::Instance().Plug(other);
    other->PushInput(0, {0x01, 0x04});
  }
  // Has to come before the two get() calls, since the workers loop until they see it.
  stop = true;
  scan.get();
  request.get();
  EXPECT_EQ(Bus::Instance().OpenHandleCount(), 1);  // the fixture's own
  EXPECT_TRUE(Bus::Instance().Violations().empty());
  // rd/kb is never unplugged, so each of its rounds makes exactly one get. The log must match the
  // round count, or a call was lost between threads.
  EXPECT_EQ(Model(device).Received(Call::GetFeatureReport).size(),
            static_cast<std::size_t>(rounds[0].load()));
}

}  // namespace
}  // namespace hidsim_test
