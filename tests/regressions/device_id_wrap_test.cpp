// Found by the soak: after 512 registrations the id counter passed
// 0xFFFFFFFF and handed out 0, the id clients list the keyboards with, so a
// query for id 0 reached a keyboard instead of listing them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "hidsim.h"
#include "registry/device_registry.h"
#include "serving/request_handler.h"
#include "support/test_device.h"

namespace halcy {
namespace {

using ::testing::ElementsAre;

class DeviceIdWrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hidsim::Bus::Instance().Reset();
    // A keyboard answers every request, so a request that reaches one shows.
    options_->handler = [](testing::TestDevice& device, const PipeRequest&,
                           PipeResponse& response) {
      response.Fill(device.deviceId, device.productId, StatusFailed, nullptr, 0);
    };
  }
  void TearDown() override { hidsim::Bus::Instance().Reset(); }

  std::vector<std::uint8_t> Send(std::vector<std::uint8_t> request) {
    std::uint8_t reply[kMessageAreaSize];
    std::uint32_t replyLength = 0;
    handler_.HandleClientRequest(request.data(), static_cast<std::uint32_t>(request.size()), reply,
                                 replyLength);
    return {reply, reply + replyLength};
  }

  std::shared_ptr<testing::TestFactoryOptions> options_ =
      std::make_shared<testing::TestFactoryOptions>();
  DeviceRegistry registry_{testing::MakeTestFactory(options_), testing::kTestTable};
  RequestHandler handler_{registry_};
};

TEST_F(DeviceIdWrapTest, IdsPastTheLastStayInTheirRangeAndSkipThoseInUse) {
  // Stays plugged throughout and keeps the first id.
  testing::PlugAlto("alto-0");
  registry_.RescanDevices();
  auto corvo = testing::PlugCorvo("corvo-0");
  std::set<std::uint32_t> seen;
  for (int plug = 0; plug < 600; ++plug) {
    hidsim::Bus::Instance().Plug(corvo);
    registry_.RescanDevices();
    const auto listed = registry_.SnapshotDevices();
    ASSERT_EQ(listed.size(), 2u);
    ASSERT_EQ(listed[0].deviceId, kFirstDeviceId);
    const std::uint32_t id = listed[1].deviceId;
    ASSERT_GE(id, kFirstDeviceId) << "registration " << plug + 2;
    ASSERT_NE(id, kFirstDeviceId) << "registration " << plug + 2;
    seen.insert(id);
    hidsim::Bus::Instance().Unplug(corvo);
    registry_.RescanDevices();
  }
  // Every id of the range but the one in use came round.
  EXPECT_EQ(seen.size(), 511u);

  hidsim::Bus::Instance().Plug(corvo);
  registry_.RescanDevices();
  const std::uint32_t corvoId = registry_.SnapshotDevices()[1].deviceId;
  EXPECT_THAT(Send({0, 0, 0, 0, 0, 0, 0}),
              ElementsAre(0, 0, 0, 0, 0, 0, StatusData, 0x00, 0xFE, 0xFF, 0xFF, corvoId & 0xFF,
                          (corvoId >> 8) & 0xFF, 0xFF, 0xFF));
}

}  // namespace
}  // namespace halcy
