// For each model and each way a keyboard misbehaves: the command it hits
// ends as it should within its bound, and the next command works, with the
// right bytes on the wire.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "faults/fault_rig.h"

namespace halcy::faults {
namespace {

using hidsim::Call;
using hidsim::Fault;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

enum class Misbehaviour {
  FailedWrite,
  FailedReadAnswerQueued,
  LateAnswer,
  NoAnswer,
  FailsMidFrame
};

const char* NameOf(Misbehaviour m) {
  switch (m) {
    case Misbehaviour::FailedWrite:
      return "FailedWrite";
    case Misbehaviour::FailedReadAnswerQueued:
      return "FailedReadAnswerQueued";
    case Misbehaviour::LateAnswer:
      return "LateAnswer";
    case Misbehaviour::NoAnswer:
      return "NoAnswer";
    case Misbehaviour::FailsMidFrame:
      return "FailsMidFrame";
  }
  return "?";
}

constexpr milliseconds kLate{400};

Fault FaultOn(Call call, int nth, Fault::Action action) {
  Fault fault;
  fault.call = call;
  fault.nth = nth;
  fault.action = action;
  fault.delay = kLate;
  return fault;
}

// A model: how to plug it, the command the cases run, and how its faults map
// to hidsim calls. Reports go out as `sendCall`; answers come back as `getCall`
// (the Basso's come as input reports, made late or silent on its write).
struct Keyboard {
  const char* name;
  std::uint16_t productId;
  std::function<std::shared_ptr<hidsim::Device>()> make;
  std::uint8_t command;
  Bytes arguments;
  int okStatus;
  Call sendCall;
  Call getCall;
  Call answerCall;  // where Late and Silent are armed
  // Checks the reports of a command that worked; `mark` is the log position
  // before it.
  std::function<void(hidsim::Device&, std::size_t mark, const Bytes& reply)> checkWire;
};

void CheckAltoWire(hidsim::Device& device, std::size_t mark, const Bytes& reply) {
  // Command 41: the packet, then our acknowledge of its data reply, which
  // carries the next sequence number; the data field stays zero.
  const auto sent = SentSince(device, mark, Call::SendFeatureReport);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0][2], 41);
  EXPECT_EQ(sent[1][2], 20);
  EXPECT_EQ(sent[1][3], (sent[0][3] + 1) % 255);
  for (const Bytes& packet : sent) {
    EXPECT_EQ(Bytes(packet.begin() + 4, packet.begin() + 63), Bytes(59, 0));
  }
  ASSERT_EQ(reply.size(), kHeaderSize + 59);
  for (std::size_t i = 0; i < 59; ++i) EXPECT_EQ(reply[kHeaderSize + i], 41 + i);
  EXPECT_THAT(device.ModelAs<hidsim::AltoModel>().Violations(), IsEmpty());
}

Bytes Report65(std::initializer_list<std::uint8_t> head) {
  Bytes report(head);
  report.resize(65, 0);
  return report;
}

void CheckBassoWire(hidsim::Device& device, std::size_t mark, const Bytes&) {
  // Command 9, key code 1 (key index 45): colour now, then effect 5 now.
  EXPECT_THAT(SentSince(device, mark, Call::Write),
              ElementsAre(Report65({0x00, 0x07, 0x0C, 6, 0x01, 45, 0x11, 0x22, 0x33}),
                          Report65({0x00, 0x07, 0x42, 45, 5})));
  const auto key = device.ModelAs<hidsim::BassoModel>().KeyNowOf(45);
  EXPECT_EQ(key.color, (std::array<std::uint8_t, 3>{0x11, 0x22, 0x33}));
  EXPECT_EQ(key.effect, 5);
}

void CheckCorvoWire(hidsim::Device& device, std::size_t, const Bytes&) {
  // Command 2: one all-keys frame, the only one the keyboard took whole.
  auto& model = device.ModelAs<hidsim::CorvoModel>();
  EXPECT_THAT(model.Frames(),
              ElementsAre(Bytes{0xEA, 0x08, 0x78, 0x01, 0xFF, 0x01, 0x11, 0x22, 0x33, 0x65}));
  EXPECT_EQ(model.Key(0).effect, 0x01);
  EXPECT_EQ(model.Key(0).color, (std::array<std::uint8_t, 3>{0x11, 0x22, 0x33}));
}

const Keyboard kAlto{"Alto",
                     settings::kProductIdAlto1,
                     [] { return hidsim::MakeAltoDevice(0); },
                     41,
                     {},
                     StatusData,
                     Call::SendFeatureReport,
                     Call::GetFeatureReport,
                     Call::GetFeatureReport,
                     CheckAltoWire};
const Keyboard kBasso{"Basso",
                      settings::kProductIdBasso,
                      [] { return hidsim::MakeBassoDevice(0); },
                      9,
                      {1, 0x11, 0x22, 0x33},
                      StatusOk,
                      Call::Write,
                      Call::Read,
                      Call::Write,
                      CheckBassoWire};
const Keyboard kCorvo{"Corvo",
                      settings::kProductIdCorvo,
                      [] { return hidsim::MakeCorvoDevice(0); },
                      2,
                      {0x11, 0x22, 0x33},
                      StatusOk,
                      Call::SendFeatureReport,
                      Call::GetFeatureReport,
                      Call::GetFeatureReport,
                      CheckCorvoWire};

struct Case {
  const Keyboard* keyboard;
  Misbehaviour misbehaviour;
  // What the command that meets the fault answers. The Alto transport
  // sends again and reads twice, so one failed call does not fail it.
  int firstStatus;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.keyboard->name << " " << NameOf(c.misbehaviour);
}

Fault FaultFor(const Case& c) {
  const Keyboard& k = *c.keyboard;
  switch (c.misbehaviour) {
    case Misbehaviour::FailedWrite:
      return FaultOn(k.sendCall, 1, Fault::Action::Fail);
    case Misbehaviour::FailedReadAnswerQueued:
      return FaultOn(k.getCall, 1, Fault::Action::Fail);
    case Misbehaviour::LateAnswer:
      return FaultOn(k.answerCall, 1, Fault::Action::Late);
    case Misbehaviour::NoAnswer:
      return FaultOn(k.answerCall, 1, Fault::Action::Silent);
    case Misbehaviour::FailsMidFrame:
      // The second report of the command's exchange: for the Alto our
      // acknowledge of its data reply.
      return FaultOn(k.sendCall, 2, Fault::Action::Fail);
  }
  return {};
}

class KeyboardFaultTest : public ::testing::TestWithParam<Case> {};

TEST_P(KeyboardFaultTest, CommandEndsWithinItsBoundAndTheNextOneWorks) {
  const Case& c = GetParam();
  const Keyboard& k = *c.keyboard;
  KeyboardRig rig;
  auto device = rig.Plug(k.make());
  rig.registry.RescanDevices();
  const std::uint32_t id = rig.IdOf(k.productId);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(KeyboardRig::StatusOf(rig.Send(id, Command, k.command, k.arguments)), k.okStatus);

  device->Arm(FaultFor(c));
  const auto start = Clock::now();
  EXPECT_EQ(KeyboardRig::StatusOf(rig.Send(id, Command, k.command, k.arguments)), c.firstStatus);
  // The bound, one unanswered feature report, the late answer: generous.
  EXPECT_LT(Since(start), kBound + kHostTimeout + kLate + milliseconds(1000));

  // A late answer on its way by now has arrived.
  if (c.misbehaviour == Misbehaviour::LateAnswer) std::this_thread::sleep_for(kLate);
  device->Disarm();
  if (k.productId == settings::kProductIdCorvo) device->ModelAs<hidsim::CorvoModel>().ClearFrames();
  const std::size_t mark = device->Log().size();
  const Bytes reply = rig.Send(id, Command, k.command, k.arguments);
  EXPECT_EQ(KeyboardRig::StatusOf(reply), k.okStatus);
  k.checkWire(*device, mark, reply);
  EXPECT_EQ(rig.IdOf(k.productId), id);
}

std::vector<Case> AllCases() {
  using M = Misbehaviour;
  return {
      {&kAlto, M::FailedWrite, StatusData},
      {&kAlto, M::FailedReadAnswerQueued, StatusData},
      {&kAlto, M::LateAnswer, StatusDeviceError},
      {&kAlto, M::NoAnswer, StatusDeviceError},
      {&kAlto, M::FailsMidFrame, StatusData},
      {&kBasso, M::FailedWrite, StatusFailed},
      {&kBasso, M::FailedReadAnswerQueued, StatusFailed},
      {&kBasso, M::LateAnswer, StatusFailed},
      {&kBasso, M::NoAnswer, StatusFailed},
      {&kBasso, M::FailsMidFrame, StatusFailed},
      {&kCorvo, M::FailedWrite, StatusFailed},
      {&kCorvo, M::FailedReadAnswerQueued, StatusFailed},
      {&kCorvo, M::LateAnswer, StatusFailed},
      {&kCorvo, M::NoAnswer, StatusFailed},
      {&kCorvo, M::FailsMidFrame, StatusFailed},
  };
}

INSTANTIATE_TEST_SUITE_P(Faults, KeyboardFaultTest, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.keyboard->name) + "_" +
                                  NameOf(info.param.misbehaviour);
                         });

// With the service's own settings and the host's own 5 s limit on a report
// never answered: how long the command that meets the fault really takes.
// Printed for the documentation; held only against a generous ceiling.
struct RealBoundCase {
  const Keyboard* keyboard;
  Misbehaviour misbehaviour;
  milliseconds delay;  // for a late answer
};

class RealBoundTest : public ::testing::TestWithParam<RealBoundCase> {};

TEST_P(RealBoundTest, CommandEndsWithinTheDocumentedBound) {
  const RealBoundCase& c = GetParam();
  const Keyboard& k = *c.keyboard;
  const DriverSettings defaults;
  KeyboardRig rig(defaults);
  auto device = rig.Plug(k.make());
  constexpr milliseconds kHostLimit{5000};
  device->SetHostTimeout(kHostLimit);
  rig.registry.RescanDevices();
  const std::uint32_t id = rig.IdOf(k.productId);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(KeyboardRig::StatusOf(rig.Send(id, Command, k.command, k.arguments)), k.okStatus);

  Fault fault = FaultFor({&k, c.misbehaviour, 0});
  fault.delay = c.delay;
  device->Arm(fault);
  const auto start = Clock::now();
  const int status = KeyboardRig::StatusOf(rig.Send(id, Command, k.command, k.arguments));
  const milliseconds took = Since(start);
  const milliseconds bound =
      k.productId == settings::kProductIdCorvo   ? defaults.corvoExchangeTimeout
      : k.productId == settings::kProductIdBasso ? defaults.bassoAckTimeout
                                                 : defaults.altoExchangeTimeout;
  // Basso reads wait in slices of their own; the other two wait on one
  // feature report at a time, which only the host ends.
  const milliseconds documented =
      k.productId == settings::kProductIdBasso ? bound : bound + kHostLimit;
  std::printf(
      "real bound: %s %s%s: status %d after %lld ms (bound %lld ms, documented at most %lld ms)\n",
      k.name, NameOf(c.misbehaviour),
      c.misbehaviour == Misbehaviour::LateAnswer
          ? (" by " + std::to_string(c.delay.count()) + " ms").c_str()
          : "",
      status, static_cast<long long>(took.count()), static_cast<long long>(bound.count()),
      static_cast<long long>(documented.count()));
  EXPECT_NE(status, k.okStatus);
  EXPECT_LT(took, documented + milliseconds(1000));
  device->Disarm();
}

INSTANTIATE_TEST_SUITE_P(
    Defaults, RealBoundTest,
    ::testing::Values(RealBoundCase{&kAlto, Misbehaviour::NoAnswer, milliseconds(0)},
                      RealBoundCase{&kAlto, Misbehaviour::LateAnswer, milliseconds(3000)},
                      RealBoundCase{&kBasso, Misbehaviour::NoAnswer, milliseconds(0)},
                      RealBoundCase{&kCorvo, Misbehaviour::NoAnswer, milliseconds(0)},
                      RealBoundCase{&kCorvo, Misbehaviour::LateAnswer, milliseconds(3000)}),
    [](const ::testing::TestParamInfo<RealBoundCase>& info) {
      return std::string(info.param.keyboard->name) + "_" + NameOf(info.param.misbehaviour);
    });

}  // namespace
}  // namespace halcy::faults
