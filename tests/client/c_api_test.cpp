// Runs the C client API's checks (c_api_checks.c, compiled as C) against the
// pipe server with emulated keyboards, then looks at what reached them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "halcy/settings.h"
#include "hidsim.h"
#include "registry/device_registry.h"
#include "serving/pipe_server.h"
#include "serving/request_handler.h"
#include "support/socket_client.h"
#include "support/test_device.h"

extern "C" const char* HalcyCApiChecks(const char* endpoint, const char* good_hex,
                                       const char* bad_hex);

namespace halcy {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;

TEST(CApiTest, EveryCallFromCAgainstTheServer) {
  hidsim::Bus::Instance().Reset();
  testing::TempDir dir;
  std::mutex lock;
  std::vector<Bytes> received;
  auto options = std::make_shared<testing::TestFactoryOptions>();
  options->version[1] = 4;
  options->version[0] = 1;
  options->version[2] = 2;
  options->handler = [&](testing::TestDevice& device, const PipeRequest& request,
                         PipeResponse& response) {
    std::lock_guard<std::mutex> guard(lock);
    received.emplace_back(request.bytes.get(), request.bytes.get() + request.length);
    if (request.kind == Query && request.command == kCommandIdentify) {
      device.IdentifyReply(response);
    } else if (request.command == kCommandAltoFirmware) {
      const std::uint8_t flashed = FirmwareFlashed;
      response.Fill(device.deviceId, device.productId, StatusResult, &flashed, 1);
    } else {
      const bool alto = device.modelType() == DeviceTypeAlto;
      response.Fill(device.deviceId, device.productId, alto ? StatusDone : StatusOk, nullptr, 0);
    }
  };
  DeviceRegistry registry{testing::MakeTestFactory(options)};
  using hidsim::MakeInterface;
  const std::uint16_t vendor = settings::kVendorId;
  auto plug = [](std::vector<hidsim::InterfaceInfo> interfaces) {
    hidsim::Bus::Instance().Plug(
        std::make_shared<hidsim::Device>(interfaces, std::make_shared<hidsim::Model>()));
  };
  plug({MakeInterface("alto-0", vendor, settings::kProductIdAlto1, 0xFFA1, 0x00A5, 0)});
  plug({MakeInterface("basso-0:2", vendor, settings::kProductIdBasso, 0xFF00, 0xFF00, 2),
        MakeInterface("basso-0:1", vendor, settings::kProductIdBasso, 0xFFC2, 0x0004, 1)});
  plug({MakeInterface("corvo-0", vendor, settings::kProductIdCorvo, 0x0001, 0x0080, 1)});
  registry.RescanDevices();
  RequestHandler handler{registry};
  const std::string endpoint = dir.Path("halcy_pipe");
  PipeServer server(handler, endpoint);
  ASSERT_TRUE(server.Listen()) << server.LastError();
  std::thread serving([&] { server.RunPipeServer(); });
  std::ofstream(dir.Path("good.hex")) << ":0400000001020304F2\n:00000001FF\n";
  std::ofstream(dir.Path("bad.hex")) << ":0400000001020304F3\n:00000001FF\n";

  const char* failure =
      HalcyCApiChecks(endpoint.c_str(), dir.Path("good.hex").c_str(), dir.Path("bad.hex").c_str());
  server.Stop();
  serving.join();
  hidsim::Bus::Instance().Reset();
  EXPECT_EQ(failure, nullptr) << failure;

  std::lock_guard<std::mutex> guard(lock);
  EXPECT_THAT(received, Contains(ElementsAre(0x02, 0xFE, 0xFF, 0xFF, 1, 0, 1, 5, 0xFF, 0x80, 0)));
  EXPECT_THAT(received, Contains(ElementsAre(0x01, 0xFE, 0xFF, 0xFF, 1, 0, 135, 7, 4)));
  EXPECT_THAT(received, Contains(ElementsAre(0x01, 0xFE, 0xFF, 0xFF, 1, 0, 255)));
}

}  // namespace
}  // namespace halcy
