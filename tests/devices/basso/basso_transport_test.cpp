#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "basso_fixture.h"

namespace halcy::testing {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class BassoTransportTest : public BassoFixture {};

TEST_F(BassoTransportTest, OpenQueriesSelectsProfileSixAndClearsBothEffectTables) {
  HCDeviceBasso& driver = Plug({.version = 0x21});
  ASSERT_TRUE(driver.Open());
  EXPECT_THAT(Sent(),
              ElementsAre(R({0x00, 0x07, 0x81}), R({0x00, 0x07, 0x01, 0x06}),
                          R({0x00, 0x07, 0x0D, 0x06, 0x00}), R({0x00, 0x07, 0x0D, 0x06, 0x01}),
                          R({0x00, 0x07, 0x0D, 0x06, 0x02}), R({0x00, 0x07, 0x0E, 0x06, 0x00}),
                          R({0x00, 0x07, 0x0E, 0x06, 0x01}), R({0x00, 0x07, 0x0E, 0x06, 0x02})));
  EXPECT_THAT(driver.versionBytes, ElementsAre(0x21, 0x00, 0x00));
  EXPECT_EQ(driver.activeProfile, 6);
  EXPECT_EQ(model().CurrentProfile(), 6);
  EXPECT_THAT(driver.primaryColors, Each(basso::Color{0x00, 0xFF, 0x00}));
  EXPECT_THAT(driver.secondaryColors, Each(basso::Color{0x00, 0xFF, 0x00}));
  EXPECT_THAT(driver.secondaryParams, Each(0x00));
  EXPECT_TRUE(driver.isOpen);
}

TEST_F(BassoTransportTest, UploadTableSendsThreeChunksTheLastPaddedWithZeros) {
  HCDeviceBasso& driver = PlugOpen();
  basso::ByteTable table;
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(i + 1);
  ASSERT_EQ(driver.UploadTable(table, basso::PrimaryEffectsReport), 0);
  const Bytes chunk0 = {
      0x00, 0x07, 0x0D, 0x06, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
      0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
      0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x21, 0x22,
      0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
      0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C,
  };
  const Bytes chunk1 = {
      0x00, 0x07, 0x0D, 0x06, 0x01, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44,
      0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51,
      0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E,
      0x5F, 0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B,
      0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78,
  };
  const Bytes chunk2 = {
      0x00, 0x07, 0x0D, 0x06, 0x02, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F, 0x80,
      0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D,
      0x8E, 0x8F, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  };
  EXPECT_THAT(Sent(), ElementsAre(chunk0, chunk1, chunk2));
  EXPECT_THAT(model().TablesOf(6).primaryEffects, ElementsAreArray(table));
}

TEST_F(BassoTransportTest, UploadColorsSendsEightChunksOfComponentPlanes) {
  HCDeviceBasso& driver = PlugOpen();
  basso::ColorTable colors;
  for (std::size_t k = 0; k < colors.size(); ++k) {
    colors[k] = {static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(0xFF - k),
                 static_cast<std::uint8_t>(k + 0x40)};
  }
  ASSERT_EQ(driver.UploadColors(colors, basso::PrimaryColorsReport), 0);
  const std::vector<Bytes> sent = Sent();
  ASSERT_EQ(sent.size(), 8u);
  for (std::size_t n = 0; n < sent.size(); ++n) {
    EXPECT_THAT(Bytes(sent[n].begin(), sent[n].begin() + 5),
                ElementsAre(0x00, 0x07, 0x09, 0x06, static_cast<std::uint8_t>(n)))
        << "report " << n;
  }
  // Byte 0 of keys 120 to 143, then byte 1 of keys 0 to 35.
  EXPECT_EQ(sent[2],
            (Bytes{
                0x00, 0x07, 0x09, 0x06, 0x02, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F,
                0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C,
                0x8D, 0x8E, 0x8F, 0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0xF8, 0xF7, 0xF6,
                0xF5, 0xF4, 0xF3, 0xF2, 0xF1, 0xF0, 0xEF, 0xEE, 0xED, 0xEC, 0xEB, 0xEA, 0xE9,
                0xE8, 0xE7, 0xE6, 0xE5, 0xE4, 0xE3, 0xE2, 0xE1, 0xE0, 0xDF, 0xDE, 0xDD, 0xDC,
            }));
  // Byte 2 of keys 132 to 143, then zeros.
  EXPECT_EQ(sent[7],
            (Bytes{
                0x00, 0x07, 0x09, 0x06, 0x07, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB,
                0xCC, 0xCD, 0xCE, 0xCF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            }));
  EXPECT_EQ(Flat(model().TablesOf(6).primaryColors), Flat(colors));
}

TEST_F(BassoTransportTest, NotYetIsFollowedByTheAcknowledgeThatDecides) {
  struct Case {
    Bytes next;
    bool accepted;
  };
  for (const Case& c : {Case{{0x08, 0x00, 0x08, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00}, true},
                        Case{{0x08, 0x00, 0x08, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00}, false}}) {
    HCDeviceBasso& driver = PlugOpen();
    device_->PushInput(hidsim::BassoModel::kReadItf, c.next);
    basso::Ack ack = {0x08, 0x67, 0x0C, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(driver.CheckAck(ack, 0x0D), c.accepted) << "next ack " << int(c.next[3]);
    EXPECT_THAT(ack, ElementsAreArray(c.next));
    TearDown();
    SetUp();
  }
}

TEST_F(BassoTransportTest, VersionComesFromTheAcceptedAcknowledgeNotTheNotYetBeforeIt) {
  HCDeviceBasso& driver = Plug({.version = 0x21});
  model().SendNotYet(2);  // the not-yet reports carry 0xEE in byte 6
  ASSERT_TRUE(driver.Open());
  EXPECT_EQ(driver.versionBytes[0], 0x21);
}

TEST_F(BassoTransportTest, WithoutAReadInterfaceEveryReportCountsAsAccepted) {
  HCDeviceBasso& driver = Plug({.readInterface = false});
  driver.versionBytes[0] = 0x55;
  model().RejectReport(1);  // unseen: nothing is read back
  ASSERT_TRUE(driver.Open());
  EXPECT_EQ(driver.readDevice, nullptr);
  EXPECT_EQ(Sent().size(), 8u);
  EXPECT_EQ(driver.versionBytes[0], 0x55);
  EXPECT_EQ(driver.CommitTables(), 0);
  EXPECT_EQ(Sent().size(), 8u + 25u);
}

// A fault at the keyboard or on the way to it, and what Open makes of it.
TEST_F(BassoTransportTest, OpenFailsOnlyWhenProfileOrEffectTablesFail) {
  struct Case {
    const char* name;
    std::function<void(BassoFixture&)> arm;
    bool opened;
    Bytes sent;
  };
  const Bytes all = {0x81, 0x01, 0x0D, 0x0D, 0x0D, 0x0E, 0x0E, 0x0E};
  const Case cases[] = {
      {"query refused", [](BassoFixture& f) { f.model().RejectReport(1, 0x81); }, true, all},
      {"profile refused",
       [](BassoFixture& f) { f.model().RejectReport(1, 0x01); },
       false,
       {0x81, 0x01}},
      {"second primary chunk refused",
       [](BassoFixture& f) { f.model().RejectReport(2, 0x0D); },
       false,
       {0x81, 0x01, 0x0D, 0x0D}},
      {"last secondary chunk refused", [](BassoFixture& f) { f.model().RejectReport(3, 0x0E); },
       false, all},
      {"write fails",
       [](BassoFixture& f) { f.device_->Arm({.call = hidsim::Call::Write, .nth = 2}); },
       false,
       {0x81}},
      {"read fails",
       [](BassoFixture& f) { f.device_->Arm({.call = hidsim::Call::Read, .nth = 2}); },
       false,
       {0x81, 0x01}},
      {"unplugged during the query",
       [](BassoFixture& f) {
         f.device_->Arm(
             {.call = hidsim::Call::Write, .action = hidsim::Fault::Action::UnplugDuring});
       },
       false,
       {0x81}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HCDeviceBasso& driver = Plug();
    c.arm(*this);
    EXPECT_EQ(driver.Open(), c.opened);
    EXPECT_EQ(CommandsOf(Sent()), c.sent);
    TearDown();
    SetUp();
  }
}

TEST_F(BassoTransportTest, OpenFailsWithoutTheWriteInterfaceAndClosesTheReadHandleOnce) {
  HCDeviceBasso& driver = Plug();
  device_->Arm({.call = hidsim::Call::Open, .nth = 2});
  EXPECT_FALSE(driver.Open());
  EXPECT_TRUE(Sent().empty());
  driver_.reset();
  EXPECT_EQ(hidsim::Bus::Instance().OpenCount(readPath_), 1);
  EXPECT_EQ(hidsim::Bus::Instance().CloseCount(readPath_), 1);
}

TEST_F(BassoTransportTest, AFailedHandleFailsTheReportWithoutRetrying) {
  HCDeviceBasso& driver = PlugOpen();
  device_->Arm({.call = hidsim::Call::Write, .errorText = L"Broken pipe"});
  EXPECT_EQ(driver.SelectProfile(6), -1);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(driver.SelectProfile(6), 0);  // the next report is judged afresh
}

TEST_F(BassoTransportTest, SilentKeyboardGivesUpOnceTheServiceStops) {
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  HCDeviceBasso& driver = Plug({}, DriverSettings{.stopping = stopping});
  ASSERT_TRUE(driver.Open());
  model().SetSilent(true);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    *stopping = true;
  });
  EXPECT_EQ(driver.SelectProfile(6), -1);
  stopper.join();
  // A keyboard that answers is heard even while the service stops.
  model().SetSilent(false);
  EXPECT_EQ(driver.SelectProfile(6), 0);
}

TEST_F(BassoTransportTest, NotYetHasNoLimitUntilTheServiceStops) {
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  HCDeviceBasso& driver = Plug({}, DriverSettings{.stopping = stopping});
  ASSERT_TRUE(driver.Open());
  model().SendNotYet(40);  // within the 64 reports a handle queues
  EXPECT_EQ(driver.SelectProfile(6), 0);

  // A keyboard stuck on "not yet" must not hold up a stop.
  model().SendNotYet(40);  // within the 64 reports a handle queues
  *stopping = true;
  EXPECT_EQ(driver.SelectProfile(6), -1);
}

// The driver's only pauses, with the timing the service uses.
TEST_F(BassoTransportTest, DefaultTimingPauses7MsWhereNoAcknowledgeCanBeRead) {
  EXPECT_EQ(BassoTiming{}.reportPause, std::chrono::milliseconds(7));
  using Clock = std::chrono::steady_clock;
  {
    HCDeviceBasso& driver = Plug({.readInterface = false}, {}, BassoTiming{});
    const auto start = Clock::now();
    ASSERT_TRUE(driver.Open());  // 1 + 1 + 3 + 3 reports, none acknowledged
    EXPECT_GE(Clock::now() - start, 8 * std::chrono::milliseconds(7));
  }
  TearDown();
  SetUp();
  HCDeviceBasso& driver = Plug({}, {}, BassoTiming{});
  ASSERT_TRUE(driver.Open());
  device_->Arm({.call = hidsim::Call::Read});
  const auto start = Clock::now();
  EXPECT_EQ(driver.SelectProfile(6), -1);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(7));
}

TEST_F(BassoTransportTest, AnAcknowledgeLeftFromAFailedReadIsNotTakenForTheNextReport) {
  HCDeviceBasso& driver = PlugOpen();
  device_->Arm({.call = hidsim::Call::Read});  // the acknowledge stays queued
  EXPECT_EQ(driver.SelectProfile(6), -1);
  // Reports of three commands, each judged by its own acknowledge.
  EXPECT_EQ(driver.SetKeyEffectNow(3, 1), 0);
  EXPECT_EQ(driver.QueryInfo(), 0);
  EXPECT_EQ(driver.SelectProfile(6), 0);
}

// Chunks of one upload share their report command, so only order tells
// their acknowledges apart: one left over would shift every later chunk onto
// its predecessor's verdict.
TEST_F(BassoTransportTest, AfterAFailedReadIdenticalChunksAreJudgedByTheirOwnAcknowledges) {
  HCDeviceBasso& driver = PlugOpen();
  device_->Arm({.call = hidsim::Call::Read, .nth = 2});
  EXPECT_EQ(driver.UploadTable(driver.primaryEffects, basso::PrimaryEffectsReport), -1);
  model().RejectReport(3, basso::PrimaryEffectsReport);
  EXPECT_EQ(driver.UploadTable(driver.primaryEffects, basso::PrimaryEffectsReport), -1);
  EXPECT_EQ(driver.UploadTable(driver.primaryEffects, basso::PrimaryEffectsReport), 0);
}

TEST_F(BassoTransportTest, ASilentKeyboardFailsTheReportWithinTheBound) {
  DriverSettings settings;
  settings.bassoAckTimeout = std::chrono::milliseconds(100);
  HCDeviceBasso& driver = Plug({}, settings);
  ASSERT_TRUE(driver.Open());
  model().SetSilent(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(driver.SelectProfile(6), -1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(100));
  EXPECT_LT(took, std::chrono::milliseconds(1100));
  model().SetSilent(false);
  EXPECT_EQ(driver.SelectProfile(6), 0);
}

TEST_F(BassoTransportTest, OpenOfAHungKeyboardEndsWhenStopping) {
  auto stopping = std::make_shared<std::atomic<bool>>(true);
  HCDeviceBasso& driver = Plug({}, DriverSettings{.stopping = stopping});
  model().SetSilent(true);
  EXPECT_FALSE(driver.Open());
  EXPECT_EQ(CommandsOf(Sent()), (Bytes{0x81, 0x01}));
}

}  // namespace
}  // namespace halcy::testing
