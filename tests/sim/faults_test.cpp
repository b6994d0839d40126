/*
 * Arms scripted faults on a simulated device and checks the result, errno and hid_error text that
 * the hidapi calls then give. The fixture holds one device and one open handle, and a table of
 * ready-made calls lets a test loop over the kinds or pick one by index. A fault says which kind
 * of call it hits, from which occurrence, for how many calls and with what effect. The model's log
 * of received calls shows whether a call got through to the device. Other tests unplug and replug
 * the device, or measure how long a delayed call takes.
 */
#include <cerrno>
#include <chrono>
#include <functional>

#include "sim_fixture.h"

namespace hidsim_test {
namespace {

// One call of each kind on an open handle; returns its result.
struct CallKind {
  const char* name;
  // The kind a fault is matched against. Both read rows share Call::Read, so a read fault hits
  // either.
  Call call;
  std::function<int(hid_device*)> run;
  const wchar_t* unpluggedText;  // hid_error once the device is gone
  // ENODEV for every row but the blocking read, which gives EIO.
  int unpluggedErrno;
};

// The first byte is the report id. A send or write that succeeds returns the full length, 3.
const unsigned char kReport[3] = {0x01, 0x02, 0x03};

// Tests also pick rows by index: 0 is send feature, 1 get feature, 2 write. New rows belong at the
// end, or those tests would run another call.
const CallKind kCalls[] = {
    {"send feature", Call::SendFeatureReport,
     [](hid_device* d) { return hid_send_feature_report(d, kReport, 3); },
     L"ioctl (SFEATURE): No such device", ENODEV},
    {"get feature", Call::GetFeatureReport,
     [](hid_device* d) {
       // Byte 0 names the report to fetch; the reply then overwrites the buffer.
       unsigned char in[4] = {0x01};
       return hid_get_feature_report(d, in, sizeof in);
     },
     L"ioctl (GFEATURE): No such device", ENODEV},
    {"write", Call::Write, [](hid_device* d) { return hid_write(d, kReport, 3); },
     L"No such device", ENODEV},
    {"read with time-out", Call::Read,
     [](hid_device* d) {
       unsigned char in[4];
       // A time-out of 0 returns at once, so this row cannot hang when no report is queued.
       return hid_read_timeout(d, in, sizeof in, 0);
     },
     L"hid_read_timeout: unexpected poll error (device disconnected)", ENODEV},
    {"blocking read", Call::Read,
     [](hid_device* d) {
       unsigned char in[4];
       // Waits without limit, so a caller needs a queued report, a fault or an unplugged device
       // before running this row.
       return hid_read(d, in, sizeof in);
     },
     L"Input/output error", EIO},
};

class FaultTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    device = PlugGeneric("f/kb");
    // Gives the get feature row a two-byte answer, so it returns 2 when no fault is in the way.
    Model(device).SetFeatureReply({0x01, 0x00});
    dev = hid_open_path("f/kb");
    ASSERT_NE(dev, nullptr);
  }
  void TearDown() override {
    // Also runs when SetUp could not open the device: dev is then null, which hid_close allows.
    hid_close(dev);
    SimTest::TearDown();
  }
  // Keeps the device alive while it is unplugged, so a test can still query it or plug it in
  // again.
  std::shared_ptr<Device> device;
  hid_device* dev = nullptr;
};

TEST_F(FaultTest, TheNthCallOfItsKindFailsWithTheScriptedErrnoAndText) {
  for (const CallKind& kind : kCalls) {
    SCOPED_TRACE(kind.name);
    // The two reads that succeed each need a report.
    for (int i = 0; i < 2 && kind.call == Call::Read; ++i) device->PushInput(0, {0x01, 0x00});
    Fault fault;
    fault.call = kind.call;
    fault.nth = 2;
    fault.errnoValue = ETIMEDOUT;
    fault.errorText = L"scripted failure";
    // Occurrences count from here, not from the device's first call. The blocking read row comes
    // after three reads by the row before it, yet its own second read is the one that fails.
    device->Arm(fault);
    EXPECT_GE(kind.run(dev), 0);
    // Cleared so that the value checked below can only come from the failing call.
    errno = 0;
    EXPECT_EQ(kind.run(dev), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_STREQ(hid_error(dev), L"scripted failure");
    // The fault is spent after one call, and the next success also resets the error text.
    EXPECT_GE(kind.run(dev), 0);
    EXPECT_STREQ(hid_error(dev), L"Success");
  }
}

TEST_F(FaultTest, AnEmptyTextGivesTheTextHidapiWouldCompose) {
  struct Case {
    Call call;
    std::function<int()> run;
    const wchar_t* text;
  };
  const Case cases[] = {
      {Call::SendFeatureReport, [&] { return kCalls[0].run(dev); },
       L"ioctl (SFEATURE): Input/output error"},
      {Call::GetFeatureReport, [&] { return kCalls[1].run(dev); },
       L"ioctl (GFEATURE): Input/output error"},
      {Call::Write, [&] { return kCalls[2].run(dev); }, L"Input/output error"},
  };
  for (const Case& c : cases) {
    Fault fault;
    fault.call = c.call;
    // An empty text asks for a composed one: the ioctl name and the errno text for feature
    // reports, the errno text alone for a write. errnoValue keeps its default, which the check
    // below shows to be EIO.
    fault.errorText.clear();
    device->Arm(fault);
    EXPECT_EQ(c.run(), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_STREQ(hid_error(dev), c.text);
  }
}

TEST_F(FaultTest, AFailedOpenSetsTheGlobalText) {
  Fault fault;
  fault.call = Call::Open;
  fault.errnoValue = EACCES;
  fault.errorText.clear();
  device->Arm(fault);
  errno = 0;
  EXPECT_EQ(hid_open_path("f/kb"), nullptr);
  EXPECT_EQ(errno, EACCES);
  // No handle exists to carry the error after a failed open, so it is read from the global text.
  EXPECT_STREQ(hid_error(nullptr), L"Failed to open a device with path 'f/kb': Permission denied");
  // The fault acted once; this open succeeds next to the fixture's handle and clears the global
  // text.
  hid_device* again = hid_open_path("f/kb");
  EXPECT_NE(again, nullptr);
  EXPECT_STREQ(hid_error(nullptr), L"Success");
  hid_close(again);
}

TEST_F(FaultTest, AnyCallCountsEveryKind) {
  Fault fault;
  fault.call = Call::Any;
  // One counter runs across all kinds: the send is call 1, the write call 2 and the get call 3,
  // which fails. The get after it works again.
  fault.nth = 3;
  device->Arm(fault);
  EXPECT_GE(kCalls[0].run(dev), 0);
  EXPECT_GE(kCalls[2].run(dev), 0);
  EXPECT_EQ(kCalls[1].run(dev), -1);
  EXPECT_GE(kCalls[1].run(dev), 0);
}

TEST_F(FaultTest, AnUnpluggedDeviceFailsEachCallAsHidrawDoes) {
  // The handle stays open; only the device behind it is gone.
  Bus::Instance().Unplug(device);
  for (const CallKind& kind : kCalls) {
    SCOPED_TRACE(kind.name);
    errno = 0;
    EXPECT_EQ(kind.run(dev), -1);
    EXPECT_EQ(errno, kind.unpluggedErrno);
    EXPECT_STREQ(hid_error(dev), kind.unpluggedText);
  }
  // Opening looks the path up on the bus, where it no longer exists, hence ENOENT rather than
  // ENODEV.
  EXPECT_EQ(hid_open_path("f/kb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FaultTest, UnplugNowTakesTheDeviceAwayBeforeTheModelSeesTheCall) {
  Fault fault;
  fault.call = Call::Write;
  // The device leaves the bus before the write is handed on, so the model's log stays empty
  // although the caller made the call.
  fault.action = Fault::Action::Unplug;
  device->Arm(fault);
  EXPECT_EQ(kCalls[2].run(dev), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_FALSE(device->Plugged());
  EXPECT_TRUE(Model(device).Received().empty());
  EXPECT_EQ(hid_enumerate(0, 0), nullptr);
}

TEST_F(FaultTest, UnplugDuringACallLetsTheModelSeeItThenFails) {
  Fault fault;
  fault.call = Call::SendFeatureReport;
  // The caller sees the same ENODEV as for a device already gone, but the model has logged the
  // report. A real device may likewise have acted on a call that failed.
  fault.action = Fault::Action::UnplugDuring;
  device->Arm(fault);
  EXPECT_EQ(kCalls[0].run(dev), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_STREQ(hid_error(dev), L"ioctl (SFEATURE): No such device");
  EXPECT_EQ(Model(device).Received(Call::SendFeatureReport).size(), 1u);
  EXPECT_FALSE(device->Plugged());
}

TEST_F(FaultTest, AHandleFromBeforeAReplugStaysDead) {
  Bus::Instance().Unplug(device);
  // The same device object returns under the same path, yet the old handle does not revive; only a
  // new open reaches it.
  Bus::Instance().Plug(device);
  EXPECT_EQ(kCalls[0].run(dev), -1);
  EXPECT_EQ(errno, ENODEV);
  hid_device* fresh = hid_open_path("f/kb");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(kCalls[0].run(fresh), 3);
  hid_close(fresh);
}

TEST_F(FaultTest, DisarmDropsPendingFaults) {
  Fault fault;
  fault.call = Call::Write;
  device->Arm(fault);
  device->Disarm();
  EXPECT_EQ(kCalls[2].run(dev), 3);
}

TEST_F(FaultTest, AFaultForSeveralCallsActsOnEachOfThem) {
  Fault fault;
  fault.call = Call::SendFeatureReport;
  fault.nth = 2;
  // With nth 2 and count 2, calls 2 and 3 fail while calls 1 and 4 pass.
  fault.count = 2;
  device->Arm(fault);
  EXPECT_GE(kCalls[0].run(dev), 0);
  EXPECT_EQ(kCalls[0].run(dev), -1);
  EXPECT_EQ(kCalls[0].run(dev), -1);
  EXPECT_GE(kCalls[0].run(dev), 0);
  fault.nth = 1;
  // A count of -1 does not run out after one call: all five calls below fail.
  fault.count = -1;
  device->Arm(fault);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(kCalls[0].run(dev), -1);
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST_F(FaultTest, ALateOrSilentGetWaitsAndPastTheHostTimeOutFails) {
  // Caps how long a feature get may wait for its answer.
  device->SetHostTimeout(milliseconds(100));
  struct Case {
    const char* name;
    Fault::Action action;
    milliseconds delay;
    int result;  // of the get; -1 with ETIMEDOUT
    // The shorter of delay and host time-out: 40 of 40 and 100, but 100 of 300 and 100. A silent
    // device uses up the whole time-out.
    milliseconds waits;
  };
  const Case cases[] = {
      {"late within the time-out", Fault::Action::Late, milliseconds(40), 2, milliseconds(40)},
      {"later than the time-out", Fault::Action::Late, milliseconds(300), -1, milliseconds(100)},
      {"silent", Fault::Action::Silent, milliseconds(0), -1, milliseconds(100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fault fault;
    fault.call = Call::GetFeatureReport;
    fault.action = c.action;
    fault.delay = c.delay;
    device->Arm(fault);
    unsigned char in[4] = {0x01};
    errno = 0;
    const auto start = Clock::now();
    EXPECT_EQ(hid_get_feature_report(dev, in, sizeof in), c.result);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, c.waits);
    // The lower bound is exact; the extra second leaves room for a slow machine.
    EXPECT_LT(took, c.waits + milliseconds(1000));
    if (c.result < 0) {
      EXPECT_EQ(errno, ETIMEDOUT);
      // A get that timed out is not in the model's log.
      EXPECT_TRUE(Model(device).Received(Call::GetFeatureReport).empty());
    }
    // The first case's get succeeds and may be logged; without this it would spoil the empty check
    // of the next case.
    Model(device).ClearReceived();
  }
}

TEST_F(FaultTest, TheAnswerToALateWriteArrivesLateAndToASilentOneNever) {
  Fault late;
  late.call = Call::Write;
  late.action = Fault::Action::Late;
  late.delay = milliseconds(150);
  // Each write takes the next queued reply: 0xA1 goes with the late write, 0xA2 with the one after
  // it.
  Model(device).QueueWriteReply({0x01, 0xA1});
  Model(device).QueueWriteReply({0x01, 0xA2});
  device->Arm(late);
  EXPECT_EQ(kCalls[2].run(dev), 3);
  EXPECT_EQ(kCalls[2].run(dev), 3);  // on time, but behind the late one
  unsigned char in[4] = {};
  // Neither reply can be read yet: the first is held back for 150 ms and the second may not
  // overtake it.
  EXPECT_EQ(hid_read_timeout(dev, in, sizeof in, 0), 0);
  // Returns as soon as the late reply is due; 1000 ms is only the upper limit.
  EXPECT_EQ(hid_read_timeout(dev, in, sizeof in, 1000), 2);
  EXPECT_EQ(in[1], 0xA1);
  EXPECT_EQ(hid_read_timeout(dev, in, sizeof in, 0), 2);
  EXPECT_EQ(in[1], 0xA2);

  // Copies the call kind and the rest from the late fault; only the action differs.
  Fault silent = late;
  silent.action = Fault::Action::Silent;
  Model(device).QueueWriteReply({0x01, 0xA3});
  device->Arm(silent);
  EXPECT_EQ(kCalls[2].run(dev), 3);
  EXPECT_EQ(Model(device).Received(Call::Write).size(), 3u);  // the device took it
  EXPECT_EQ(hid_read_timeout(dev, in, sizeof in, 50), 0);
}

}  // namespace
}  // namespace hidsim_test
