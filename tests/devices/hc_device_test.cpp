#include "devices/hc_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hidsim.h"
#include "support/test_device.h"

namespace halcy {
namespace {

using testing::TestDevice;

class HCDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { hidsim::Bus::Instance().Reset(); }
  void TearDown() override {
    EXPECT_EQ(hidsim::Bus::Instance().OpenHandleCount(), 0);
    EXPECT_TRUE(hidsim::Bus::Instance().Violations().empty());
    hidsim::Bus::Instance().Reset();
  }

  static hid_device_info Record(const char* path) {
    hid_device_info record{};
    record.path = const_cast<char*>(path);
    record.vendor_id = testing::kTestVendor;
    record.product_id = testing::kTestBasso;
    return record;
  }
};

TEST_F(HCDeviceTest, TwoInterfaceDeviceWhoseSecondOpenFailsClosesTheFirstOnce) {
  auto basso = testing::PlugBasso("basso");
  basso->Arm({.call = hidsim::Call::Open, .nth = 2});
  {
    hid_device_info a = Record("basso:2");
    hid_device_info b = Record("basso:1");
    TestDevice device(a, b, 7);
    EXPECT_FALSE(device.Open());
    EXPECT_NE(device.readDevice, nullptr);
    EXPECT_EQ(device.writeDevice, nullptr);
  }
  EXPECT_EQ(hidsim::Bus::Instance().CloseCount("basso:2"), 1);
  EXPECT_EQ(hidsim::Bus::Instance().CloseCount("basso:1"), 0);
}

TEST_F(HCDeviceTest, OneInterfaceDeviceClosesItsSharedHandleOnce) {
  testing::PlugCorvo("corvo");
  {
    hid_device_info record = Record("corvo");
    TestDevice device(record, 7);
    ASSERT_TRUE(device.Open());
    EXPECT_EQ(device.readDevice, device.writeDevice);
    EXPECT_TRUE(device.isOpen);
  }
  EXPECT_EQ(hidsim::Bus::Instance().CloseCount("corvo"), 1);
}

TEST_F(HCDeviceTest, AProbeTellsALiveHandleFromOneOfAnEarlierPlug) {
  auto corvo = testing::PlugCorvo("corvo");
  hid_device_info record = Record("corvo");
  TestDevice device(record, 7);
  ASSERT_TRUE(device.Open());
  EXPECT_TRUE(device.ProbeConnected());
  EXPECT_FALSE(device.gone);
  // Back at the same path, but the handle belongs to the plug before.
  hidsim::Bus::Instance().Unplug(corvo);
  hidsim::Bus::Instance().Plug(corvo);
  EXPECT_FALSE(device.ProbeConnected());
  EXPECT_TRUE(device.gone);
}

TEST_F(HCDeviceTest, IdentifyReplyCarriesVersionAndWritePath) {
  const std::string path(40, 'p');
  hid_device_info record = Record(path.c_str());
  TestDevice device(record, 0xFFFFFE05);
  device.versionBytes[0] = 1;
  device.versionBytes[1] = 2;
  device.versionBytes[2] = 3;
  PipeResponse response;
  device.IdentifyReply(response);
  ASSERT_EQ(response.length, 50u);
  std::vector<std::uint8_t> expected(50, 'p');
  const std::uint8_t header[] = {0x05, 0xFE, 0xFF, 0xFF, 0x02, 0x00, 21, 1, 2, 3};
  std::copy(std::begin(header), std::end(header), expected.begin());
  auto bytes = response.Bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), expected);
}

}  // namespace
}  // namespace halcy
