/*
 * Checks the client's byte layouts alone, with no service or socket. A request is a device id of
 * four bytes, low byte first, two bytes for the kind, one for the command, and then the arguments.
 * A reply has the same seven-byte shape, with the product id in place of the kind and the status
 * in place of the command. ParseReply splits that header from the payload, and the list and
 * identify parsers then work on its result. Malformed input gives an empty result, so the tests
 * assert on a result before looking inside it.
 */
#include "halcy_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halcy/settings.h"

namespace halcy::client {
namespace {

using ::testing::ElementsAre;

TEST(ClientProtocolTest, RequestIsHeaderThenArguments) {
  const std::uint8_t arguments[] = {5, 0xFF, 0x80, 0x00};
  // 0xFFFFFE02 becomes 02 FE FF FF. The arguments, key 5 and its colour, follow the header
  // unchanged and with no length in front.
  EXPECT_THAT(BuildRequest(0xFFFFFE02, Command, 1, arguments),
              ElementsAre(0x02, 0xFE, 0xFF, 0xFF, 0x01, 0x00, 0x01, 5, 0xFF, 0x80, 0x00));
  EXPECT_THAT(BuildRequest(0, Query, 47), ElementsAre(0, 0, 0, 0, 0, 0, 47));
}

TEST(ClientProtocolTest, ReplyNeedsItsSevenHeaderBytes) {
  // Six bytes are one short of a header. Seven would be enough, with an empty payload.
  EXPECT_FALSE(ParseReply(std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0}));
  // The product bytes 01 0B read as 0x0B01, the status 20 is StatusDone, and the one byte left
  // over is the payload.
  auto reply = ParseReply(std::vector<std::uint8_t>{0x01, 0xFE, 0xFF, 0xFF, 0x01, 0x0B, 20, 9});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->deviceId, 0xFFFFFE01u);
  EXPECT_EQ(reply->productId, 0x0B01);
  EXPECT_EQ(reply->status, StatusDone);
  EXPECT_THAT(reply->payload, ElementsAre(9));
}

TEST(ClientProtocolTest, InfoListGivesOneKeyboardPerNineBytes) {
  // The product id comes from the settings and is split into low and high byte below, so the test
  // holds whatever its value is.
  const std::uint16_t corvo = settings::kProductIdCorvo;
  auto reply = ParseReply(std::vector<std::uint8_t>{0,
                                                    0,
                                                    0,
                                                    0,
                                                    0,
                                                    0,
                                                    1,  //
                                                    static_cast<std::uint8_t>(corvo),
                                                    static_cast<std::uint8_t>(corvo >> 8),  //
                                                    0x00,
                                                    0xFE,
                                                    0xFF,
                                                    0xFF,
                                                    1,
                                                    2,
                                                    3,  //
                                                    0x34,
                                                    0x12,
                                                    0x01,
                                                    0xFE,
                                                    0xFF,
                                                    0xFF,
                                                    7,
                                                    3,
                                                    248});
  // The payload is 18 bytes, so 18 / 9 = 2 keyboards. Each entry holds the product id in two
  // bytes, the device id in four and the version in three.
  auto keyboards = ParseInfoList(*reply);
  ASSERT_TRUE(keyboards);
  ASSERT_EQ(keyboards->size(), 2u);
  EXPECT_EQ((*keyboards)[0].deviceId, 0xFFFFFE00u);
  EXPECT_EQ((*keyboards)[0].model, Model::Corvo);
  EXPECT_EQ(VersionText((*keyboards)[0].version), "1.2.3");
  EXPECT_EQ((*keyboards)[1].productId, 0x1234);
  // A product id that matches no model stays in the list as Unknown; it is not dropped.
  EXPECT_EQ((*keyboards)[1].model, Model::Unknown);
  // 248 is above 127, so this also shows that version bytes are read as unsigned.
  EXPECT_EQ(VersionText((*keyboards)[1].version), "7.3.248");
}

TEST(ClientProtocolTest, ListsOfNoKeyboardCarryOneZeroByte) {
  // One byte is no multiple of nine, so the lone zero has to be recognised as "none" before the
  // size is checked. The id list, with four bytes to an entry, needs the same.
  auto info = ParseInfoList(*ParseReply(std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 1, 0}));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->empty());
  auto ids = ParseIdList(*ParseReply(std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0x15, 0}));
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  // Not lists: a wrong status, a payload of the wrong size.
  EXPECT_FALSE(ParseInfoList(*ParseReply(std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 2})));
  // Two bytes are neither a whole entry nor the single zero.
  EXPECT_FALSE(ParseInfoList(*ParseReply(std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 1, 1, 2})));
}

TEST(ClientProtocolTest, IdListGivesOneIdPerFourBytes) {
  auto ids = ParseIdList(*ParseReply(std::vector<std::uint8_t>{
      0, 0, 0, 0, 0, 0, 0x15, 0x00, 0xFE, 0xFF, 0xFF, 0x01, 0xFE, 0xFF, 0xFF}));
  ASSERT_TRUE(ids);
  EXPECT_THAT(*ids, ElementsAre(0xFFFFFE00u, 0xFFFFFE01u));
}

TEST(ClientProtocolTest, IdentifyIsVersionThenPath) {
  // The status 21 is the same number as the id list's 0x15, so a caller must know which request it
  // sent. Three payload bytes are the version, and all the rest is the path, with no length or
  // terminator.
  auto info = ParseIdentify(
      *ParseReply(std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 21, 1, 4, 2, '/', 'd', 'e', 'v'}));
  ASSERT_TRUE(info);
  EXPECT_EQ(VersionText(info->version), "1.4.2");
  EXPECT_EQ(info->path, "/dev");
}

TEST(ClientProtocolTest, HexBytesAcceptsPairsWithOrWithoutSeparators) {
  EXPECT_THAT(*ParseHexBytes("00000000 0100 0f"), ElementsAre(0, 0, 0, 0, 1, 0, 0x0F));
  EXPECT_THAT(*ParseHexBytes("de:AD,be ef"), ElementsAre(0xDE, 0xAD, 0xBE, 0xEF));
  // An odd number of digits leaves half a byte. The next case also has three digits, and its
  // separator splits a pair.
  EXPECT_FALSE(ParseHexBytes("abc"));
  EXPECT_FALSE(ParseHexBytes("a bc"));
  EXPECT_FALSE(ParseHexBytes("zz"));
}

}  // namespace
}  // namespace halcy::client
