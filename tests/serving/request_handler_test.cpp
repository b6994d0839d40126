/*
 * Feeds raw request bytes straight into RequestHandler, with no socket or thread, and compares the
 * reply bytes. Tests plug simulated keyboards into the bus, have the registry rescan, and then
 * send; a handler function in the shared options can stand in for the driver's answer. Requests
 * answered by the service itself come first, then those that reach a device, including one that
 * vanishes in mid-request and answers that are missing or too large.
 */
#include "serving/request_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "hidsim.h"
#include "registry/device_registry.h"
#include "support/test_device.h"

namespace halcy {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::kTestTable;
using testing::TestDevice;
using testing::TestFactoryOptions;

class RequestHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { hidsim::Bus::Instance().Reset(); }
  void TearDown() override { hidsim::Bus::Instance().Reset(); }

  // Sends the bytes as one pipe read and returns what would be written back.
  std::vector<std::uint8_t> Send(std::vector<std::uint8_t> request) {
    std::uint8_t reply[kMessageAreaSize];
    // Starts nonzero so that a test expecting no bytes passes only if the handler really sets the
    // length to 0.
    std::uint32_t replyLength = 0xDEAD;
    handler_.HandleClientRequest(request.data(), static_cast<std::uint32_t>(request.size()), reply,
                                 replyLength);
    EXPECT_LE(replyLength, kMessageAreaSize);
    return {reply, reply + replyLength};
  }

  // Shared with the device factory, so a test can still change the version or the handler after
  // the registry has been built.
  std::shared_ptr<TestFactoryOptions> options_ = std::make_shared<TestFactoryOptions>();
  DeviceRegistry registry_{testing::MakeTestFactory(options_), kTestTable};
  RequestHandler handler_{registry_};
};

TEST_F(RequestHandlerTest, QueryWithNoKeyboardGivesTheEmptyIdList) {
  // An empty id list is sent as one zero byte, not as an empty payload.
  EXPECT_THAT(Send({0, 0, 0, 0, 0, 0, 0}), ElementsAre(0, 0, 0, 0, 0, 0, 0x15, 0));
}

TEST_F(RequestHandlerTest, QueryForAnUnknownIdListsPresentKeyboards) {
  testing::PlugAlto("alto-0");
  testing::PlugCorvo("corvo-0");
  registry_.RescanDevices();
  // Ids travel low byte first: 00 FE FF FF is 0xFFFFFE00 and the second keyboard has 0xFFFFFE01.
  // Unlike the info list, this list has no count in front.
  EXPECT_THAT(Send({0, 0, 0, 0, 0, 0, 0}),
              ElementsAre(0, 0, 0, 0, 0, 0, 0x15, 0x00, 0xFE, 0xFF, 0xFF, 0x01, 0xFE, 0xFF, 0xFF));
}

TEST_F(RequestHandlerTest, InfoListAndServiceVersionAreAnsweredWhateverTheDeviceId) {
  options_->version[0] = 1;
  options_->version[1] = 2;
  options_->version[2] = 3;
  testing::PlugAlto("alto-0");
  registry_.RescanDevices();
  // The payload opens with the count, 1, and ends with the device id and the version 1, 2, 3 set
  // above.
  EXPECT_THAT(Send({0x00, 0xFE, 0xFF, 0xFF, 1, 0, 13}),
              ElementsAre(0, 0, 0, 0, 0, 0, 1, 0x01, 0x00, 0x00, 0xFE, 0xFF, 0xFF, 1, 2, 3));

  std::vector<std::uint8_t> version = {0, 0, 0, 0, 0, 0, 1, 0, 0, 5};
  version.resize(23, 0);
  EXPECT_THAT(Send({0x00, 0xFE, 0xFF, 0xFF, 1, 0, 15}), ElementsAreArray(version));
  // No device has this id and a stray byte follows the header; neither changes the answer.
  EXPECT_THAT(Send({9, 9, 9, 9, 1, 0, 15, 0xAB}), ElementsAreArray(version));
}

TEST_F(RequestHandlerTest, CommandForAnUnknownDeviceFails) {
  // The reply repeats the id that was asked for, with product id 0, status 2 and no payload.
  EXPECT_THAT(Send({7, 0, 0, 0, 1, 0, 14}), ElementsAre(7, 0, 0, 0, 0, 0, 2));
}

TEST_F(RequestHandlerTest, UnknownKindsAndIncompleteHeadersGetNoBytes) {
  // The two kind bytes are read together: 0x00, 0x01 is 256. Looking at the low byte alone would
  // take this for a kind 0 query and answer it.
  EXPECT_TRUE(Send({0, 0, 0, 0, 0x00, 0x01, 0}).empty());  // kind 256
  EXPECT_TRUE(Send({0, 0, 0, 0, 0x02, 0x00, 0}).empty());  // kind 2
  EXPECT_TRUE(Send({0, 0, 0}).empty());
}

TEST_F(RequestHandlerTest, DeviceRequestsReachTheDriverMarkedBusy) {
  bool busyDuringCall = false;
  options_->handler = [&](TestDevice& device, const PipeRequest& request, PipeResponse& response) {
    busyDuringCall = device.busy;
    // Index 7 is the first byte after the header, so the command 40 and the byte 0x66 come back as
    // the payload, behind status 20.
    const std::uint8_t payload[] = {request.command, request.At(7)};
    response.Fill(device.deviceId, device.productId, StatusDone, payload, sizeof payload);
  };
  testing::PlugCorvo("corvo-0");
  registry_.RescanDevices();
  EXPECT_THAT(Send({0x00, 0xFE, 0xFF, 0xFF, 1, 0, 40, 0x66}),
              ElementsAre(0x00, 0xFE, 0xFF, 0xFF, 0x03, 0x00, 20, 40, 0x66));
  EXPECT_TRUE(busyDuringCall);
  // The device must be obtainable again after the request, and every successful acquire needs its
  // release; only then is busy checked.
  HCDevice* device = registry_.AcquireDevice(kFirstDeviceId);
  ASSERT_NE(device, nullptr);
  registry_.ReleaseDevice(device);
  EXPECT_FALSE(device->busy);
}

TEST_F(RequestHandlerTest, QueryToADeviceThatVanishedDuringARequestAnswersAsForAnUnknownId) {
  std::shared_ptr<hidsim::Device> keyboard;
  int calls = 0;
  options_->handler = [&](TestDevice& device, const PipeRequest&, PipeResponse& response) {
    // Only the first call pulls the keyboard. The device object must outlive the rescan, because
    // the response below still reads its ids.
    if (++calls == 1) {
      // Pulled out while the request runs: the scan marks it gone, keeps it.
      hidsim::Bus::Instance().Unplug(keyboard);
      registry_.RescanDevices();
    }
    response.Fill(device.deviceId, device.productId, StatusData, nullptr, 0);
  };
  // Assigned only now, after the lambda was made; that works because the lambda holds the variable
  // by reference and first runs during Send.
  keyboard = testing::PlugAlto("alto-0");
  registry_.RescanDevices();
  ASSERT_EQ(Send({0x00, 0xFE, 0xFF, 0xFF, 0, 0, 47}).size(), 7u);
  // Dropped as that request ended: the query gets the (empty) list of ids.
  EXPECT_THAT(Send({0x00, 0xFE, 0xFF, 0xFF, 0, 0, 47}), ElementsAre(0, 0, 0, 0, 0, 0, 21, 0));
  // Still one call, so the second query was answered by the service and never reached the driver.
  EXPECT_EQ(calls, 1);
}

TEST_F(RequestHandlerTest, DriverThatAnswersNothingGivesNoBytesAndTheNextRequestIsServed) {
  // The response is left unfilled, which must give length 0 and not disturb the version request
  // that follows.
  options_->handler = [](TestDevice&, const PipeRequest&, PipeResponse&) {};
  testing::PlugAlto("alto-0");
  registry_.RescanDevices();
  EXPECT_TRUE(Send({0x00, 0xFE, 0xFF, 0xFF, 1, 0, 40}).empty());
  EXPECT_EQ(Send({0, 0, 0, 0, 1, 0, 15}).size(), 23u);
}

TEST_F(RequestHandlerTest, ResponseLargerThanTheReplyAreaIsNotWritten) {
  options_->handler = [](TestDevice& device, const PipeRequest&, PipeResponse& response) {
    // The payload alone is as large as the reply area, so with the 7 header bytes the response is
    // 7 bytes too long. It is dropped whole, not cut short.
    response.Fill(device.deviceId, device.productId, StatusData, nullptr, kMessageAreaSize);
  };
  testing::PlugAlto("alto-0");
  registry_.RescanDevices();
  EXPECT_TRUE(Send({0x00, 0xFE, 0xFF, 0xFF, 1, 0, 40}).empty());
}

}  // namespace
}  // namespace halcy
