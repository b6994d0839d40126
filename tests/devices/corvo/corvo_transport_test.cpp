#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvo_rig.h"
#include "devices/corvo/corvo_frames.h"

namespace halcy::testing {
namespace {

using ::testing::ElementsAre;
using Fault = hidsim::CorvoModel::ReplyFault;

TEST_F(CorvoTest, VersionQueryLeavesAsOneReport) {
  corvo_ = MakeCorvo();
  ASSERT_TRUE(corvo_->Open());
  EXPECT_THAT(SentReports(), ElementsAre(Bytes{0x01, 0xEA, 0x03, 0xB0, 0x59, 0x00, 0x00, 0x00}));
}

TEST_F(CorvoTest, ThirteenByteFrameLeavesAsTwoReportsTheSecondPadded) {
  HCDeviceCorvo& corvo = OpenCorvo();
  const Bytes frame = {0xEA, 0x0B, 0x78, 0x04, 0x05, 0x1E, 0x11,
                       0x22, 0x33, 0x0B, 0xB8, 0x00, 0x35};
  HCDeviceCorvo::ReplyArea reply;
  EXPECT_EQ(corvo.ExchangeFrame(frame, &reply), 0);
  EXPECT_THAT(SentReports(), ElementsAre(Bytes{0x01, 0xEA, 0x0B, 0x78, 0x04, 0x05, 0x1E, 0x11},
                                         Bytes{0x01, 0x22, 0x33, 0x0B, 0xB8, 0x00, 0x35, 0x00}));
  // The reply frame is collected whole: ED 03 78 00 and its check byte.
  EXPECT_THAT(std::vector<std::uint8_t>(reply.begin(), reply.begin() + 9),
              ElementsAre(0xED, 0x03, 0x78, 0x00, 0x96, 0x00, 0x00, 0x00, 0x00));
}

TEST_F(CorvoTest, SendOnlyFrameFetchesNothing) {
  HCDeviceCorvo& corvo = OpenCorvo();
  const Bytes frame = {0xEA, 0x08, 0x78, 0x08, 0x05, 0x01, 0x11, 0x22, 0x33, 0x96};
  EXPECT_EQ(corvo.ExchangeFrame(frame, nullptr), 0);
  EXPECT_THAT(SentReports(), ElementsAre(Bytes{0x01, 0xEA, 0x08, 0x78, 0x08, 0x05, 0x01, 0x11},
                                         Bytes{0x01, 0x22, 0x33, 0x96, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Fetches(), 0);
}

// The reply's length byte decides how many 8-byte reports are fetched; the
// version reply's length byte is 3 plus the text.
struct FetchCase {
  const char* text;
  int fetches;
};

class CorvoFetchTest : public CorvoTest, public ::testing::WithParamInterface<FetchCase> {};

TEST_P(CorvoFetchTest, ReplyLengthDecidesTheFetches) {
  model_->SetVersionText(GetParam().text);
  corvo_ = MakeCorvo();
  ASSERT_TRUE(corvo_->Open());
  EXPECT_EQ(Fetches(), GetParam().fetches);
}

INSTANTIATE_TEST_SUITE_P(Lengths, CorvoFetchTest,
                         ::testing::Values(FetchCase{"V/1", 1},              // length byte 6
                                           FetchCase{"V1/2", 2},             // length byte 7
                                           FetchCase{"ABCV12/DEFV3.4", 3}))  // length byte 17
;

struct ReplyCase {
  const char* name;
  Bytes reply;
  std::uint8_t group;
  bool accepted;
};

class CorvoCheckReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(CorvoCheckReplyTest, Decides) {
  EXPECT_EQ(HCDeviceCorvo::CheckReply(GetParam().reply, GetParam().group), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CorvoCheckReplyTest,
    ::testing::Values(
        ReplyCase{"Accepted", {0xED, 0x03, 0x78, 0x00, 0x96}, 0x78, true},
        ReplyCase{
            "VersionText", {0xED, 0x08, 0xB0, 0x00, 'V', '1', '/', 'V', '2', 0x79}, 0xB0, true},
        ReplyCase{"StatusNotZeroWithRightCheck", {0xED, 0x03, 0x78, 0x01, 0x97}, 0x78, false},
        ReplyCase{"LightingEchoNot78", {0xED, 0x03, 0xB0, 0x00, 0x5E}, 0x78, false},
        ReplyCase{"WrongStart", {0xEC, 0x03, 0x78, 0x00, 0x97}, 0x78, false},
        ReplyCase{"WrongCheck", {0xED, 0x03, 0x78, 0x00, 0x97}, 0x78, false},
        ReplyCase{"LengthBeyondTheBytes", {0xED, 0x05, 0x78, 0x00, 0x96}, 0x78, false},
        ReplyCase{"TooShortForAStatus", {0xED, 0x01, 0xEC}, 0xEC, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct FaultCase {
  const char* name;
  Fault fault;
  int fetches;
};

class CorvoReplyFaultTest : public CorvoTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(CorvoReplyFaultTest, FailsTheExchange) {
  HCDeviceCorvo& corvo = OpenCorvo();
  model_->ScriptReply(GetParam().fault);
  HCDeviceCorvo::ReplyArea reply;
  EXPECT_EQ(corvo.ExchangeFrame(corvo::Frame0A().Span(), &reply), -1);
  EXPECT_EQ(Fetches(), GetParam().fetches);
}

INSTANTIATE_TEST_SUITE_P(Faults, CorvoReplyFaultTest,
                         ::testing::Values(FaultCase{"WrongEcho", Fault::WrongEcho, 1},
                                           FaultCase{"Status", Fault::Status, 1},
                                           FaultCase{"BadCheck", Fault::BadCheck, 1},
                                           // 257 bytes would not fit: no second fetch.
                                           FaultCase{"Length255", Fault::Length255, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CorvoTest, FailedReportStopsTheFrame) {
  HCDeviceCorvo& corvo = OpenCorvo();
  device_->Arm({.call = hidsim::Call::SendFeatureReport, .nth = 1});
  HCDeviceCorvo::ReplyArea reply;
  EXPECT_EQ(corvo.ExchangeFrame(corvo::KeyZeroFrame(5).Span(), &reply), -1);
  EXPECT_EQ(Sends(), 1);
  EXPECT_EQ(Fetches(), 0);
}

// hidapi answers "Success" once a later call goes well: one failed report
// does not fail the device for good.
TEST_F(CorvoTest, ExchangeAfterAFailedReportGoesThrough) {
  HCDeviceCorvo& corvo = OpenCorvo();
  device_->Arm({.call = hidsim::Call::SendFeatureReport, .nth = 1});
  HCDeviceCorvo::ReplyArea reply;
  EXPECT_EQ(corvo.ExchangeFrame(corvo::Frame0A().Span(), &reply), -1);
  EXPECT_EQ(corvo.ExchangeFrame(corvo::Frame0A().Span(), &reply), 0);
}

TEST_F(CorvoTest, FailedFetchFailsTheExchange) {
  HCDeviceCorvo& corvo = OpenCorvo();
  device_->Arm({.call = hidsim::Call::GetFeatureReport, .nth = 1});
  HCDeviceCorvo::ReplyArea reply;
  EXPECT_EQ(corvo.ExchangeFrame(corvo::Frame05().Span(), &reply), -1);
}

TEST_F(CorvoTest, UnpluggedKeyboardFailsTheExchange) {
  HCDeviceCorvo& corvo = OpenCorvo();
  device_->Arm(
      {.call = hidsim::Call::GetFeatureReport, .action = hidsim::Fault::Action::UnplugDuring});
  HCDeviceCorvo::ReplyArea reply;
  EXPECT_EQ(corvo.ExchangeFrame(corvo::Frame05().Span(), &reply), -1);
  EXPECT_EQ(corvo.ExchangeFrame(corvo::Frame05().Span(), &reply), -1);
}

}  // namespace
}  // namespace halcy::testing
