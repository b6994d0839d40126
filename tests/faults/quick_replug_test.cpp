// A keyboard pulled and plugged back before the scan for its removal ran (a
// hub reset, a resume): its path comes back unchanged, and both events reach
// one scan. After that scan it must answer under the id the listing shows.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "faults/fault_rig.h"

namespace halcy::faults {
namespace {

struct Replug {
  const char* name;
  std::uint16_t productId;
  std::function<std::shared_ptr<hidsim::Device>()> make;
  std::uint8_t command;
  Bytes arguments;
  int okStatus;
};

void PrintTo(const Replug& r, std::ostream* os) { *os << r.name; }

class QuickReplugTest : public ::testing::TestWithParam<Replug> {};

TEST_P(QuickReplugTest, AnswersUnderTheListedIdAfterOneScan) {
  const Replug& k = GetParam();
  KeyboardRig rig;
  auto device = rig.Plug(k.make());
  rig.registry.RescanDevices();
  const std::uint32_t before = rig.IdOf(k.productId);
  ASSERT_NE(before, 0u);
  ASSERT_EQ(KeyboardRig::StatusOf(rig.Send(before, Command, k.command, k.arguments)), k.okStatus);

  hidsim::Bus::Instance().Unplug(device);
  hidsim::Bus::Instance().Plug(device);
  rig.registry.RescanDevices();

  const std::uint32_t after = rig.IdOf(k.productId);
  ASSERT_NE(after, 0u);
  EXPECT_EQ(rig.registry.SnapshotDevices().size(), 1u);
  EXPECT_EQ(KeyboardRig::StatusOf(rig.Send(after, Command, k.command, k.arguments)), k.okStatus);
  // A new plug is a new keyboard object, listed under a new id.
  EXPECT_NE(after, before);
  EXPECT_EQ(KeyboardRig::StatusOf(rig.Send(before, Command, k.command, k.arguments)), StatusFailed);
  // Later scans keep it.
  rig.registry.RescanDevices();
  EXPECT_EQ(rig.IdOf(k.productId), after);
  EXPECT_EQ(KeyboardRig::StatusOf(rig.Send(after, Command, k.command, k.arguments)), k.okStatus);
}

INSTANTIATE_TEST_SUITE_P(Models, QuickReplugTest,
                         ::testing::Values(Replug{"Alto",
                                                  settings::kProductIdAlto1,
                                                  [] { return hidsim::MakeAltoDevice(0); },
                                                  41,
                                                  {},
                                                  StatusData},
                                           Replug{"Basso",
                                                  settings::kProductIdBasso,
                                                  [] { return hidsim::MakeBassoDevice(0); },
                                                  17,
                                                  {},
                                                  StatusOk},
                                           Replug{"Corvo",
                                                  settings::kProductIdCorvo,
                                                  [] { return hidsim::MakeCorvoDevice(0); },
                                                  2,
                                                  {0x11, 0x22, 0x33},
                                                  StatusOk}),
                         [](const ::testing::TestParamInfo<Replug>& info) {
                           return std::string(info.param.name);
                         });

// A request running on the keyboard meets the dead handle itself; the keyboard
// is marked gone and the next scan lists its new plug.
TEST(QuickReplugBusy, RequestOnTheDeadHandleMarksItGoneForTheNextScan) {
  struct Model {
    std::function<std::shared_ptr<hidsim::Device>()> make;
    Bytes request;  // one that talks to the keyboard
  };
  const Model models[] = {
      {[] { return hidsim::MakeBassoDevice(0); }, {0, 0, 0, 0, Command, 0, 17}},
      {[] { return hidsim::MakeCorvoDevice(0); }, {0, 0, 0, 0, Command, 0, 2, 1, 2, 3}},
  };
  for (const Model& model : models) {
    KeyboardRig rig;
    auto device = rig.Plug(model.make());
    rig.registry.RescanDevices();
    const std::uint32_t before = rig.registry.SnapshotDevices().at(0).deviceId;
    HCDevice* running = rig.registry.AcquireDevice(before);
    hidsim::Bus::Instance().Unplug(device);
    hidsim::Bus::Instance().Plug(device);
    rig.registry.RescanDevices();  // busy: not looked at
    auto parsed =
        ParseRequest(model.request.data(), static_cast<std::uint32_t>(model.request.size()));
    PipeResponse response;
    running->HandleRequest(*parsed, response);
    EXPECT_TRUE(running->gone.load()) << running->readPath;
    rig.registry.ReleaseDevice(running);
    rig.registry.RescanDevices();
    const auto listed = rig.registry.SnapshotDevices();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_NE(listed[0].deviceId, before);
  }
}

// An Alto that vanishes during a request, seen by its driver before any
// hot-plug scan: the id is unknown as soon as that request has ended, even
// to a request the driver could answer without the keyboard.
TEST(VanishedDuringARequest, IdAnswersAsUnknownAtOnce) {
  KeyboardRig rig;
  auto device = rig.Plug(hidsim::MakeAltoDevice(0));
  rig.registry.RescanDevices();
  const std::uint32_t id = rig.IdOf(settings::kProductIdAlto1);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(KeyboardRig::StatusOf(rig.Send(id, Command, 47)), StatusData);
  hidsim::Fault fault;
  fault.call = hidsim::Call::GetFeatureReport;
  fault.nth = 1;
  fault.action = hidsim::Fault::Action::UnplugDuring;
  device->Arm(fault);
  EXPECT_EQ(KeyboardRig::StatusOf(rig.Send(id, Command, 41)), StatusDeviceError);
  // No scan has run: the driver alone saw the keyboard go.
  EXPECT_EQ(KeyboardRig::StatusOf(rig.Send(id, Command, 47)), StatusFailed);
  EXPECT_EQ(KeyboardRig::StatusOf(rig.Send(id, Command, 41)), StatusFailed);
  EXPECT_TRUE(rig.registry.SnapshotDevices().empty());
}

}  // namespace
}  // namespace halcy::faults
