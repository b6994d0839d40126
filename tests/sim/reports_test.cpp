/*
 * Exercises the emulated HID bus through the ordinary hidapi calls and checks return values,
 * errno, error texts and the traffic the device logs. Each test starts with one plugged device
 * whose two interfaces are already open as dev0 and dev1. It scripts replies through the model or
 * pushes input on the device, then compares what the caller got with what was recorded. Teardown
 * closes both handles, so a test closes only the ones it opened itself.
 */
#include <cerrno>
#include <functional>

#include "sim_fixture.h"

namespace hidsim_test {
namespace {

class ReportTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    device = hidsim::MakeGenericDevice(
        {MakeInterface("r/0", 1, 2, 0xFF00, 1, 0), MakeInterface("r/1", 1, 2, 0xFF01, 1, 1)});
    Bus::Instance().Plug(device);
    dev0 = hid_open_path("r/0");
    dev1 = hid_open_path("r/1");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // handle.
    ASSERT_NE(dev0, nullptr);
    ASSERT_NE(dev1, nullptr);
  }
  void TearDown() override {
    hid_close(dev0);
    hid_close(dev1);
    // Checked after the closes, so that they are covered too, and before the base teardown resets
    // the bus.
    EXPECT_TRUE(Bus::Instance().Violations().empty());
    SimTest::TearDown();
  }

  std::shared_ptr<Device> device;
  hid_device* dev0 = nullptr;
  hid_device* dev1 = nullptr;
};

TEST_F(ReportTest, FeatureReportsGoBothWaysAndAreLogged) {
  Model(device).QueueFeatureReply({0x05, 0xAA, 0xBB, 0xCC}, 1);

  const unsigned char out[4] = {0x04, 0x01, 0x02, 0x03};
  EXPECT_EQ(hid_send_feature_report(dev1, out, sizeof out), 4);
  // The first byte names the wanted report; the reply then overwrites the buffer from that same
  // byte.
  unsigned char in[8] = {0x05};
  EXPECT_EQ(hid_get_feature_report(dev1, in, sizeof in), 4);  // report id included
  EXPECT_EQ(Bytes(in, in + 4), (Bytes{0x05, 0xAA, 0xBB, 0xCC}));
  EXPECT_STREQ(hid_error(dev1), L"Success");

  auto log = device->Log();
  // Two calls give three entries: the send logs one, the get logs the id going out and then the
  // reply coming in.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].call, Call::SendFeatureReport);
  EXPECT_TRUE(log[0].toDevice);
  EXPECT_EQ(log[0].itf, 1);
  EXPECT_EQ(log[0].bytes, (Bytes{0x04, 0x01, 0x02, 0x03}));
  EXPECT_EQ(log[1].bytes, (Bytes{0x05}));
  EXPECT_TRUE(log[1].toDevice);
  EXPECT_EQ(log[2].bytes, (Bytes{0x05, 0xAA, 0xBB, 0xCC}));
  EXPECT_FALSE(log[2].toDevice);

  EXPECT_EQ(Model(device).Received(Call::SendFeatureReport),
            (std::vector<Bytes>{{0x04, 0x01, 0x02, 0x03}}));
  EXPECT_EQ(device->CallCount(Call::SendFeatureReport), 1);
  EXPECT_EQ(device->CallCount(Call::GetFeatureReport), 1);
  EXPECT_EQ(device->CallCount(), 4);  // two opens, two reports
}

TEST_F(ReportTest, ARefusedRequestFailsLikeAStallAndTheNextSuccessClearsTheText) {
  unsigned char in[8] = {0x07};
  errno = 0;
  EXPECT_EQ(hid_get_feature_report(dev0, in, sizeof in), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_STREQ(hid_error(dev0), L"ioctl (GFEATURE): Broken pipe");
  EXPECT_STREQ(hid_error(dev1), L"Success");  // texts are per handle

  // A set reply is not used up, unlike a queued one. It begins with 0x07, so the buffer still asks
  // for the same report on the second get.
  Model(device).SetFeatureReply({0x07, 0x01});
  EXPECT_EQ(hid_get_feature_report(dev0, in, sizeof in), 2);
  EXPECT_STREQ(hid_error(dev0), L"Success");
  EXPECT_EQ(hid_get_feature_report(dev0, in, sizeof in), 2);  // the standing reply
}

TEST_F(ReportTest, ALongReplyIsCutToTheCallersBuffer) {
  Model(device).QueueFeatureReply({0x01, 0x02, 0x03, 0x04, 0x05});
  unsigned char in[3] = {0x01};
  // Five bytes are queued but the buffer holds three, so the result is 3, the count copied and not
  // the reply's full length.
  EXPECT_EQ(hid_get_feature_report(dev0, in, sizeof in), 3);
  EXPECT_EQ(Bytes(in, in + 3), (Bytes{0x01, 0x02, 0x03}));
}

TEST_F(ReportTest, AWriteIsAnsweredWithTheQueuedInputReport) {
  Model(device).QueueWriteReply({0x02, 0x99});
  Model(device).QueueWriteReply({});  // the second write gets no answer
  const unsigned char out[3] = {0x02, 0x10, 0x20};
  EXPECT_EQ(hid_write(dev0, out, sizeof out), 3);
  unsigned char in[8] = {};
  // A timeout of 0 polls: a missing report gives 0 at once instead of blocking.
  EXPECT_EQ(hid_read_timeout(dev0, in, sizeof in, 0), 2);
  EXPECT_EQ(Bytes(in, in + 2), (Bytes{0x02, 0x99}));
  EXPECT_EQ(hid_write(dev0, out, sizeof out), 3);
  EXPECT_EQ(hid_read_timeout(dev0, in, sizeof in, 0), 0);
  EXPECT_EQ(hid_read_timeout(dev1, in, sizeof in, 0), 0);  // other interface untouched
  EXPECT_EQ(Model(device).Received(Call::Write, 0).size(), 2u);
}

TEST_F(ReportTest, ReportsShorterThanTwoBytesAreRefusedAsHidrawDoes) {
  unsigned char one[1] = {0x01};
  struct Case {
    const char* name;
    std::function<int()> call;
    hid_device* dev;
    const wchar_t* text;
  };
  // Lengths 0 and 1 both fall below the minimum of two. Only the feature calls name the ioctl in
  // their text.
  const Case cases[] = {
      {"write of nothing", [&] { return hid_write(dev0, one, 0); }, dev0, L"Invalid argument"},
      {"write of one byte", [&] { return hid_write(dev0, one, 1); }, dev0, L"Invalid argument"},
      {"feature of one byte", [&] { return hid_send_feature_report(dev1, one, 1); }, dev1,
       L"ioctl (SFEATURE): Invalid argument"},
      {"request of one byte", [&] { return hid_get_feature_report(dev1, one, 1); }, dev1,
       L"ioctl (GFEATURE): Invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so an EINVAL left by the previous one cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(hid_error(c.dev), c.text);
  }
  EXPECT_TRUE(Model(device).Received().empty());
}

TEST_F(ReportTest, InputGoesToEveryHandleOnTheInterfaceAndIsLostWithNoneOpen) {
  hid_device* again = hid_open_path("r/0");
  ASSERT_NE(again, nullptr);
  // One push gives both handles on interface 0 their own copy, so the first read does not take it
  // from the second.
  device->PushInput(0, {0x01, 0x42});
  unsigned char in[4] = {};
  EXPECT_EQ(hid_read_timeout(dev0, in, sizeof in, 0), 2);
  EXPECT_EQ(hid_read_timeout(again, in, sizeof in, 0), 2);
  EXPECT_EQ(hid_read_timeout(dev1, in, sizeof in, 0), 0);
  hid_close(again);

  auto lone = PlugGeneric("r/lone");
  // Pushed before any handle is open, so the later open finds nothing to read.
  lone->PushInput(0, {0x01, 0x43});
  hid_device* late = hid_open_path("r/lone");
  EXPECT_EQ(hid_read_timeout(late, in, sizeof in, 0), 0);
  hid_close(late);
  ASSERT_EQ(lone->Log().size(), 1u);  // still on the wire
  EXPECT_FALSE(lone->Log()[0].toDevice);
}

TEST_F(ReportTest, AReadCutsTheReportToTheBuffer) {
  device->PushInput(0, {0x01, 0x02, 0x03, 0x04});
  unsigned char in[2] = {};
  EXPECT_EQ(hid_read(dev0, in, sizeof in), 2);
  EXPECT_EQ(Bytes(in, in + 2), (Bytes{0x01, 0x02}));
  // Without this the second read would wait for a report that never comes.
  EXPECT_EQ(hid_set_nonblocking(dev0, 1), 0);
  EXPECT_EQ(hid_read(dev0, in, sizeof in), 0);  // the rest of that report is gone
}

}  // namespace
}  // namespace hidsim_test
