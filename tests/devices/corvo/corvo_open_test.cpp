#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "corvo_rig.h"
#include "halcy/settings.h"

namespace halcy::testing {
namespace {

using ::testing::ElementsAre;

struct VersionCase {
  const char* name;
  std::string text;
  bool opens;
  std::uint8_t first;
  std::uint8_t second;
};

class CorvoVersionTest : public CorvoTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(CorvoVersionTest, OpenReadsTheVersionText) {
  const VersionCase& c = GetParam();
  model_->SetVersionText(c.text);
  corvo_ = MakeCorvo();
  EXPECT_EQ(corvo_->Open(), c.opens);
  EXPECT_THAT(corvo_->versionBytes, ElementsAre(c.first, c.second, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CorvoVersionTest,
    ::testing::Values(VersionCase{"NumbersBeforeAndAfterTheSlash", "ABCV12/DEFV3.4", true, 12, 3},
                      VersionCase{"LowEightBits", "V300/V1", true, 44, 1},
                      VersionCase{"SlashLast", "ABCV7/", false, 0, 0},
                      VersionCase{"NoSlash", "ABCV7", false, 0, 0},
                      VersionCase{"NoVBeforeTheSlash", "ABC/V1", false, 0, 0},
                      VersionCase{"Empty", "", false, 0, 0},
                      VersionCase{"NoDigitsGiveZero", "V/1", true, 0, 0},
                      VersionCase{"BlanksAndSigns", "V 12/V-1", true, 12, 255},
                      VersionCase{"NoVAfterTheSlash", "XV9/abc", true, 9, 9},
                      VersionCase{"DigitsBeyond32Bits", "V4294967553/V2", true, 1, 2},
                      // Length byte 254: the largest reply the 256-byte area holds.
                      VersionCase{"LongestThatFits", "V5/V6" + std::string(246, 'x'), true, 5, 6},
                      VersionCase{"OneByteTooLong", "V5/V6" + std::string(247, 'x'), false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CorvoTest, RejectedVersionReplyFailsOpenAndKeepsTheVersion) {
  model_->ScriptReply(hidsim::CorvoModel::ReplyFault::Status);
  corvo_ = MakeCorvo();
  EXPECT_FALSE(corvo_->Open());
  EXPECT_TRUE(corvo_->isOpen);
  EXPECT_THAT(corvo_->versionBytes, ElementsAre(0, 0, 0));
}

TEST_F(CorvoTest, HandleThatDoesNotOpenLeavesTheKeyboardAlone) {
  hidsim::Bus::Instance().Unplug(device_);
  corvo_ = MakeCorvo();
  EXPECT_TRUE(corvo_->Open());
  EXPECT_TRUE(corvo_->isOpen);
  EXPECT_EQ(corvo_->writeDevice, nullptr);
  // A request that reaches it before the scan drops it fails without I/O.
  EXPECT_EQ(Run(Command, 255, {}).status, StatusFailed);
  EXPECT_EQ(Sends(), 0);
}

TEST_F(CorvoTest, ClosesItsOneHandleOnce) {
  OpenCorvo();
  EXPECT_EQ(corvo_->readDevice, corvo_->writeDevice);
  corvo_.reset();
  EXPECT_EQ(hidsim::Bus::Instance().CloseCount(path_), 1);
}

TEST_F(CorvoTest, KeyMapEdges) {
  std::unique_ptr<HCDeviceCorvo> corvo = MakeCorvo();
  const std::pair<std::uint8_t, std::uint8_t> cases[] = {
      {0, 255}, {1, 5},     {16, 101}, {17, 127}, {54, 81},   {56, 93},
      {95, 0},  {109, 130}, {110, 7},  {111, 81}, {112, 255}, {255, 255},
  };
  for (const auto& [code, index] : cases) {
    EXPECT_EQ(corvo->KeyIndex(code), index) << "key code " << int(code);
  }
}

// HIDSIM_DEVICES=corvo plugs this keyboard for a demonstration run.
TEST_F(CorvoTest, EmulatedKeyboardIsRegisteredAsCorvo) {
  std::shared_ptr<hidsim::Device> made = hidsim::Bus::MakeDevice("corvo", 1);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->Interfaces()[hidsim::CorvoModel::kControlInterface].usage, 0x0080);
  EXPECT_NE(made->Interfaces()[1].path, path_);
}

}  // namespace
}  // namespace halcy::testing
