// The emulated Corvo on its own, through the plain hidapi calls.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvo_rig.h"

namespace halcy::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class CorvoModelTest : public CorvoTest {
 protected:
  void SetUp() override {
    CorvoTest::SetUp();
    handle_ = hid_open_path(path_.c_str());
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override {
    if (handle_ != nullptr) hid_close(handle_);
    CorvoTest::TearDown();
  }

  void Send(Bytes report) {
    ASSERT_EQ(hid_send_feature_report(handle_, report.data(), report.size()), 8);
  }
  Bytes Fetch() {
    Bytes report = {0x01, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_GE(hid_get_feature_report(handle_, report.data(), report.size()), 0);
    return report;
  }

  hid_device* handle_ = nullptr;
};

TEST_F(CorvoModelTest, AnswersTheVersionQueryWithItsText) {
  model_->SetVersionText("V1/V2");
  Send({0x01, 0xEA, 0x03, 0xB0, 0x59, 0x00, 0x00, 0x00});
  EXPECT_THAT(Fetch(), ElementsAre(0xED, 0x08, 0xB0, 0x00, 'V', '1', '/', 'V'));
  EXPECT_THAT(Fetch(), ElementsAre('2', 0x79, 0, 0, 0, 0, 0, 0));
}

// As the keyboard does, so that a driver asking for the wrong report fails.
TEST_F(CorvoModelTest, RefusesAFetchOfAnotherReportIdAndPaddingThatIsNotZero) {
  Send({0x01, 0xEA, 0x03, 0xB0, 0x59, 0x00, 0x00, 0x00});
  Bytes report = {0x00, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(hid_get_feature_report(handle_, report.data(), report.size()), -1);
  // Frame 0x0A is five bytes; the sixth byte of the report is not padding.
  Send({0x01, 0xEA, 0x03, 0x78, 0x0A, 0x9B, 0x01, 0x00});
  EXPECT_THAT(model_->Frames(), ElementsAre(Bytes{0xEA, 0x03, 0xB0, 0x59}));
  EXPECT_THAT(Fetch(), ElementsAre(0xED, 0x03, 0x78, 0x01, 0x97, 0, 0, 0));
}

TEST_F(CorvoModelTest, KeepsTheKeyStateOfAFrameSplitOverTwoReports) {
  Send({0x01, 0xEA, 0x0B, 0x78, 0x04, 0x05, 0x1E, 0x11});
  Send({0x01, 0x22, 0x33, 0x0B, 0xB8, 0x07, 0x32, 0x00});
  EXPECT_THAT(Fetch(), ElementsAre(0xED, 0x03, 0x78, 0x00, 0x96, 0, 0, 0));
  const hidsim::CorvoModel::KeyState key = model_->Key(5);
  EXPECT_EQ(key.effect, 0x1E);
  EXPECT_THAT(key.color, ElementsAre(0x11, 0x22, 0x33));
  EXPECT_EQ(key.durationMs, 3000);
  EXPECT_EQ(key.parameter, 0x07);
}

TEST_F(CorvoModelTest, RefusesAFrameWithABadCheckByte) {
  Send({0x01, 0xEA, 0x03, 0x78, 0x0A, 0x9C, 0x00, 0x00});
  EXPECT_THAT(Fetch(), ElementsAre(0xED, 0x03, 0x78, 0x01, 0x97, 0, 0, 0));
  EXPECT_THAT(model_->Frames(), IsEmpty());
  EXPECT_THAT(model_->RejectedFrames(), ElementsAre(Bytes{0xEA, 0x03, 0x78, 0x0A, 0x9C}));
}

TEST_F(CorvoModelTest, RefusesAFrameTooShortForItsGroup) {
  Send({0x01, 0xEA, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  EXPECT_THAT(Fetch(), ElementsAre(0xED, 0x03, 0x00, 0x01, 0xEF, 0, 0, 0));
  EXPECT_THAT(model_->RejectedFrames(), ElementsAre(Bytes{0xEA, 0x00}));
}

TEST_F(CorvoModelTest, AllKeysFrameColoursEveryKey) {
  Send({0x01, 0xEA, 0x08, 0x78, 0x01, 0xFF, 0x1F, 0x44});
  Send({0x01, 0x55, 0x66, 0x0C, 0x00, 0x00, 0x00, 0x00});
  EXPECT_THAT(model_->Key(0).color, ElementsAre(0x44, 0x55, 0x66));
  EXPECT_THAT(model_->Key(130).color, ElementsAre(0x44, 0x55, 0x66));
  EXPECT_EQ(model_->Key(130).effect, 0x1F);
}

TEST_F(CorvoModelTest, FetchWithNoReplyPendingFails) {
  Bytes report = {0x01, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(hid_get_feature_report(handle_, report.data(), report.size()), -1);
}

}  // namespace
}  // namespace halcy::testing
