/*
 * Checks the byte layout of the pipe messages in both directions. Replies are built in place by
 * the fill methods and compared byte for byte: four bytes of device id, two of product id, one of
 * status, then the payload, numbers low byte first. Requests go the other way, from raw bytes
 * through ParseRequest, which yields null for input it does not accept. BytesOf turns either kind
 * of message into a vector, so the expected bytes also pin the length.
 */
#include "wire/pipe_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace halcy {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::vector<std::uint8_t> BytesOf(const PipeMessage& message) {
  auto bytes = message.Bytes();
  return {bytes.begin(), bytes.end()};
}

TEST(FillTest, WritesHeaderLittleEndianThenPayload) {
  PipeResponse response;
  const std::uint8_t payload[] = {0xAA, 0xBB};
  response.Fill(0xFFFFFE01, 0x0B01, StatusData, payload, sizeof payload);
  EXPECT_THAT(BytesOf(response), ElementsAre(0x01, 0xFE, 0xFF, 0xFF, 0x01, 0x0B, 21, 0xAA, 0xBB));
  EXPECT_EQ(response.length, 9u);
  EXPECT_EQ(response.deviceId, 0xFFFFFE01u);
  EXPECT_EQ(response.productId, 0x0B01u);
  EXPECT_EQ(response.status, StatusData);
}

// The second Fill is shorter than the first, so this also shows that the length shrinks from 10 to
// 7 and no payload of the earlier call is sent.
TEST(FillTest, NoPayloadWithLengthSendsZerosAndLastCallWins) {
  PipeResponse response;
  response.Fill(1, 2, StatusOk, nullptr, 3);
  EXPECT_THAT(BytesOf(response), ElementsAre(1, 0, 0, 0, 2, 0, 0, 0, 0, 0));
  response.Fill(9, 0, StatusFailed, nullptr, 0);
  EXPECT_THAT(BytesOf(response), ElementsAre(9, 0, 0, 0, 0, 0, 2));
}

TEST(ServiceListsTest, EmptyListsCarryOneZeroPayloadByte) {
  PipeResponse ids;
  ids.FillDeviceIdList({});
  EXPECT_THAT(BytesOf(ids), ElementsAre(0, 0, 0, 0, 0, 0, 0x15, 0));
  PipeResponse info;
  info.FillDeviceInfoList({});
  EXPECT_THAT(BytesOf(info), ElementsAre(0, 0, 0, 0, 0, 0, 0x01, 0));
}

// An id entry takes 4 bytes; an info entry takes 9: the low 16 bits of the product id first, then
// the device id, then three version bytes.
TEST(ServiceListsTest, IdAndInfoListsInOrder) {
  const std::vector<DeviceSummary> devices = {{0xFFFFFE00, 0x0A01, {7, 3, 248}},
                                              {0xFFFFFE01, 0x0C01, {1, 2, 3}}};
  PipeResponse ids;
  ids.FillDeviceIdList(devices);
  EXPECT_THAT(BytesOf(ids),
              ElementsAre(0, 0, 0, 0, 0, 0, 0x15, 0x00, 0xFE, 0xFF, 0xFF, 0x01, 0xFE, 0xFF, 0xFF));
  PipeResponse info;
  info.FillDeviceInfoList(devices);
  EXPECT_THAT(BytesOf(info), ElementsAre(0, 0, 0, 0, 0, 0, 0x01,                         //
                                         0x01, 0x0A, 0x00, 0xFE, 0xFF, 0xFF, 7, 3, 248,  //
                                         0x01, 0x0C, 0x01, 0xFE, 0xFF, 0xFF, 1, 2, 3));
}

// A reply holds at most 1024 bytes and an entry is never split. After the 7-byte header, 113 info
// entries end at 1024 exactly; 254 ids end at 1023, and one more would need 1027.
TEST(ServiceListsTest, ListsBeyondTheReplyAreaKeepTheFirstWholeEntries) {
  std::vector<DeviceSummary> devices(300);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    devices[i].deviceId = static_cast<std::uint32_t>(i);
  }
  PipeResponse info;
  info.FillDeviceInfoList(devices);
  EXPECT_EQ(info.length, 7u + 9u * 113u);  // 1024: the most that fits
  PipeResponse ids;
  ids.FillDeviceIdList(devices);
  EXPECT_EQ(ids.length, 7u + 4u * 254u);
  // Ids equal their index, so the last one kept, at bytes 1019 to 1022, must read 253.
  EXPECT_EQ(ReadLe32(&ids.bytes[7 + 4 * 253]), 253u);
}

TEST(ServiceListsTest, ServiceVersionIsTwentyThreeBytes) {
  PipeResponse response;
  response.FillServiceVersion();
  std::vector<std::uint8_t> expected = {0, 0, 0, 0, 0, 0, 1, 0, 0, 5};
  expected.resize(23, 0);
  EXPECT_THAT(BytesOf(response), ElementsAreArray(expected));
}

TEST(ParseRequestTest, CopiesTheWholeRequest) {
  const std::uint8_t bytes[] = {0x00, 0xFE, 0xFF, 0xFF, 0x01, 0x00, 0x2F, 0x09};
  auto request = ParseRequest(bytes, sizeof bytes);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->deviceId, 0xFFFFFE00u);
  EXPECT_EQ(request->kind, Command);
  EXPECT_EQ(request->command, 0x2F);
  EXPECT_EQ(request->length, 8u);
  EXPECT_THAT(BytesOf(*request), ElementsAreArray(bytes));
  // Index 7 is the last of the 8 bytes. Has(6, 3) asks for bytes 6 to 8 and fails although its
  // start is inside.
  EXPECT_TRUE(request->Has(7));
  EXPECT_FALSE(request->Has(8));
  EXPECT_FALSE(request->Has(6, 3));
}

TEST(ParseRequestTest, RejectsUnknownKindsAndIncompleteHeaders) {
  struct Case {
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {{}},
      {{0x00}},
      {{0, 0, 0, 0, 0, 0}},              // six bytes: header incomplete
      {{0, 0, 0, 0, 0x00, 0x01, 0x0D}},  // kind 256
      {{0, 0, 0, 0, 0x02, 0x00, 0x0D}},  // kind 2
  };
  for (const Case& c : cases) {
    // An exact-size heap copy, so a read past the end shows under ASan.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[c.bytes.size() + 0]);
    std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
    EXPECT_EQ(ParseRequest(exact.get(), static_cast<std::uint32_t>(c.bytes.size())), nullptr)
        << "length " << c.bytes.size();
  }
}

}  // namespace
}  // namespace halcy
