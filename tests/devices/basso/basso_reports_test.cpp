/*
 * Checks, without a device on the bus, how an acknowledgement is judged, how a report is laid out
 * and how key codes become indexes.
 */
#include "devices/basso/basso_reports.h"

#include <gtest/gtest.h>

#include <set>

#include "devices/basso/hc_device_basso.h"

namespace halcy::basso {
namespace {

TEST(BassoAck, JudgedByItsFirstFourBytes) {
  struct Case {
    Ack ack;
    std::uint8_t command;
    AckVerdict verdict;
  };
  // Accepted needs 08 00 08 and then the command; later bytes do not count. The 08 67 0C 07 answer
  // means NotYet even for command 0x07, so it must not be taken for a match. An all-zero answer is
  // rejected although its fourth byte equals command 0x00.
  const Case cases[] = {
      {{0x08, 0x00, 0x08, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00}, 0x0D, AckVerdict::Accepted},
      {{0x08, 0x00, 0x08, 0x81, 0x06, 0x00, 0x21, 0x00, 0x00}, 0x81, AckVerdict::Accepted},
      {{0x08, 0x00, 0x08, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00}, 0x0D, AckVerdict::Rejected},
      {{0x08, 0x67, 0x0C, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00}, 0x0D, AckVerdict::NotYet},
      {{0x08, 0x67, 0x0C, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00}, 0x07, AckVerdict::NotYet},
      {{0x09, 0x00, 0x08, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00}, 0x0D, AckVerdict::Rejected},
      {{0x08, 0x01, 0x08, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00}, 0x0D, AckVerdict::Rejected},
      {{}, 0x00, AckVerdict::Rejected},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JudgeAck(c.ack, c.command), c.verdict)
        << "ack " << int(c.ack[1]) << " " << int(c.ack[2]) << " " << int(c.ack[3]);
  }
}

TEST(BassoReport, ArgumentsBeyondByte64AreDropped) {
  std::uint8_t arguments[70];
  for (int i = 0; i < 70; ++i) arguments[i] = static_cast<std::uint8_t>(i + 1);
  const Report report = BuildReport(0x0D, arguments);
  EXPECT_EQ(report[0], 0x00);
  EXPECT_EQ(report[1], 0x07);
  EXPECT_EQ(report[2], 0x0D);
  EXPECT_EQ(report[3], 1);
  // Arguments start at byte 3, so 62 of the 70 fit and the last eight are lost.
  EXPECT_EQ(report[64], 62);
}

TEST(BassoKeyMap, CodesMapToDistinctIndexesAndUnknownCodesToNoKey) {
  const hid_device_info record{};
  // Never opened: the lookup needs no device, so empty records will do.
  const HCDeviceBasso driver(record, record, 0);
  struct Case {
    std::uint8_t code;
    std::uint8_t index;
  };
  for (const Case& c : {Case{0, 255}, Case{1, 45}, Case{6, 0}, Case{58, 142}, Case{117, 40},
                        Case{118, 255}, Case{255, 255}}) {
    EXPECT_EQ(driver.KeyIndex(c.code), c.index) << "code " << int(c.code);
  }
  std::set<int> indexes;
  for (int code = 1; code < 118; ++code) {
    const int index = driver.KeyIndex(static_cast<std::uint8_t>(code));
    // 117 codes share the 143 indexes from 0 to 142, so 26 indexes have no code.
    EXPECT_LE(index, 142) << "code " << code;
    EXPECT_TRUE(indexes.insert(index).second) << "code " << code << " shares index " << index;
  }
}

}  // namespace
}  // namespace halcy::basso
