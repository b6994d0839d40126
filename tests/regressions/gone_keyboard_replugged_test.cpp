// Found by the soak: a keyboard pulled while a request ran on it is marked
// gone; put back before that device object was dropped, the next scan found
// it by its path and listed the old object again, dead handles and all, so
// every later request to the keyboard failed until it was pulled once more.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "hidsim.h"
#include "registry/device_registry.h"
#include "serving/request_handler.h"
#include "support/test_device.h"

namespace halcy {
namespace {

using ::testing::ElementsAre;

std::vector<std::uint32_t> IdsOf(const std::vector<DeviceSummary>& summaries) {
  std::vector<std::uint32_t> ids;
  for (const auto& s : summaries) ids.push_back(s.deviceId);
  return ids;
}

class GoneKeyboardReplugged : public ::testing::Test {
 protected:
  void SetUp() override {
    hidsim::Bus::Instance().Reset();
    // A request that reaches the keyboard: it succeeds only on a live handle.
    options_->handler = [](testing::TestDevice& device, const PipeRequest&,
                           PipeResponse& response) {
      std::uint8_t report[8] = {};
      const bool sent = hid_send_feature_report(device.writeDevice, report, sizeof report) >= 0;
      response.Fill(device.deviceId, device.productId, sent ? StatusOk : StatusFailed, nullptr, 0);
    };
  }
  void TearDown() override {
    registry_.reset();
    EXPECT_EQ(hidsim::Bus::Instance().OpenHandleCount(), 0);
    EXPECT_TRUE(hidsim::Bus::Instance().Violations().empty());
    hidsim::Bus::Instance().Reset();
  }

  std::uint8_t StatusOf(std::uint32_t id) {
    std::uint8_t request[7] = {0, 0, 0, 0, 1, 0, 1};
    WriteLe32(request, id);
    std::uint8_t reply[kMessageAreaSize];
    std::uint32_t length = 0;
    handler_.HandleClientRequest(request, sizeof request, reply, length);
    return length >= 7 ? reply[6] : 0xFF;
  }

  std::shared_ptr<testing::TestFactoryOptions> options_ =
      std::make_shared<testing::TestFactoryOptions>();
  std::unique_ptr<DeviceRegistry> registry_ =
      std::make_unique<DeviceRegistry>(testing::MakeTestFactory(options_), testing::kTestTable);
  RequestHandler handler_{*registry_};
};

TEST_F(GoneKeyboardReplugged, IsListedAsANewKeyboardThatWorks) {
  auto alto = testing::PlugAlto("alto-0");
  registry_->RescanDevices();
  HCDevice* running = registry_->AcquireDevice(kFirstDeviceId);  // a long request
  ASSERT_NE(running, nullptr);

  hidsim::Bus::Instance().Unplug(alto);
  registry_->RescanDevices();
  ASSERT_TRUE(running->gone);
  hidsim::Bus::Instance().Plug(alto);
  registry_->RescanDevices();  // while the request still runs
  registry_->ReleaseDevice(running);

  // The keyboard is back under a new id, on a handle of its new plug.
  EXPECT_THAT(IdsOf(registry_->SnapshotDevices()), ElementsAre(kFirstDeviceId + 1));
  EXPECT_EQ(StatusOf(kFirstDeviceId + 1), StatusOk);

  // The next scan drops the old object, closing its handle once.
  registry_->RescanDevices();
  EXPECT_EQ(registry_->AcquireDevice(kFirstDeviceId), nullptr);
  EXPECT_EQ(hidsim::Bus::Instance().CloseCount("alto-0"), 1);
  EXPECT_THAT(IdsOf(registry_->SnapshotDevices()), ElementsAre(kFirstDeviceId + 1));
}

TEST_F(GoneKeyboardReplugged, NotBusyAnyMoreIsReplacedInTheSameScan) {
  auto alto = testing::PlugAlto("alto-0");
  registry_->RescanDevices();
  HCDevice* running = registry_->AcquireDevice(kFirstDeviceId);
  hidsim::Bus::Instance().Unplug(alto);
  registry_->RescanDevices();
  registry_->ReleaseDevice(running);  // the request ended before the keyboard came back
  hidsim::Bus::Instance().Plug(alto);
  registry_->RescanDevices();

  EXPECT_THAT(IdsOf(registry_->SnapshotDevices()), ElementsAre(kFirstDeviceId + 1));
  EXPECT_EQ(registry_->AcquireDevice(kFirstDeviceId), nullptr);
  EXPECT_EQ(StatusOf(kFirstDeviceId + 1), StatusOk);
}

}  // namespace
}  // namespace halcy
