// The Alto as the service sees it: made by the factory, opened by a scan,
// reached through the request handler.

#include <gtest/gtest.h>

#include "alto/alto_model.h"
#include "devices/alto/alto_firmware.h"
#include "devices/alto/hc_device_alto.h"
#include "halcy/settings.h"
#include "hidsim.h"
#include "registry/device_registry.h"
#include "serving/request_handler.h"

namespace halcy {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The simulated bus is one instance shared by the whole process, so it is reset on both sides of
// each test to keep devices from leaking into the next.
class AltoRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { hidsim::Bus::Instance().Reset(); }
  void TearDown() override {
    // Read before the reset, so a violation recorded on the bus fails the test that caused it.
    EXPECT_TRUE(hidsim::Bus::Instance().Violations().empty());
    hidsim::Bus::Instance().Reset();
  }

  static DriverSettings Quick() {
    DriverSettings settings;
    // Without the pause a flash in these tests takes no real waiting time.
    settings.altoFirmwarePause = std::chrono::milliseconds(0);
    return settings;
  }

  Bytes Ask(RequestHandler& handler, const Bytes& request) {
    std::uint8_t reply[kMessageAreaSize];
    std::uint32_t length = 0;
    handler.HandleClientRequest(request.data(), static_cast<std::uint32_t>(request.size()), reply,
                                length);
    // Only the bytes the handler reports are returned, so each comparison checks the reply's
    // length as well as its content.
    return Bytes(reply, reply + length);
  }
};

TEST_F(AltoRegistryTest, FactoryMakesAnAltoWithOneInterface) {
  hid_device_info record{};
  char path[] = "hidsim/alto/0";
  record.path = path;
  record.vendor_id = settings::kVendorId;
  record.product_id = settings::kProductIdAlto2;
  // The same record is passed twice because the Alto has a single interface, as the count below
  // confirms.
  auto device = CreateDevice(DeviceTypeAlto, record, record, 0xFFFFFE03, Quick());
  ASSERT_TRUE(device);
  EXPECT_NE(dynamic_cast<HCDeviceAlto*>(device.get()), nullptr);
  EXPECT_EQ(device->modelType(), DeviceTypeAlto);
  EXPECT_EQ(device->interfaceCount(), 1);
  EXPECT_EQ(device->deviceId, 0xFFFFFE03u);
  EXPECT_EQ(device->readPath, "hidsim/alto/0");
  EXPECT_EQ(device->productId, settings::kProductIdAlto2);
}

TEST_F(AltoRegistryTest, ScanListsTheAltoWithItsVersionAndFlashesThroughThePipeHandler) {
  // The test keeps its own pointer to the model, so it can look into the keyboard after the
  // registry has opened the device.
  auto model = std::make_shared<hidsim::AltoModel>(
      hidsim::AltoModel::Config{.version = {7, 3, 248}, .layoutCode = 0x11});
  hidsim::Bus::Instance().Plug(hidsim::MakeAltoDevice(0, model));
  DeviceRegistry registry(MakeDeviceFactory(Quick()));
  registry.RescanDevices();
  const auto devices = registry.SnapshotDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].deviceId, kFirstDeviceId);
  EXPECT_EQ(devices[0].productId, settings::kProductIdAlto1);
  EXPECT_EQ(devices[0].versionBytes[0], 7);
  EXPECT_EQ(devices[0].versionBytes[2], 248);

  RequestHandler handler(registry);
  // Replies repeat the request's first four bytes and then carry the product id, low byte first.
  const std::uint8_t pid0 = static_cast<std::uint8_t>(settings::kProductIdAlto1);
  const std::uint8_t pid1 = static_cast<std::uint8_t>(settings::kProductIdAlto1 >> 8);

  // Command 40, selector 1 on key 0 of map A: bank 2; level 255 becomes 3200.
  Bytes setKey = {0x00, 0xFE, 0xFF, 0xFF, 0x01, 0x00, 40, 1, 0, 0, 0, 0xFF, 0x00};
  // Pads the request with zeros to 29 bytes.
  setKey.resize(29, 0);
  EXPECT_EQ(Ask(handler, setKey), Bytes({0x00, 0xFE, 0xFF, 0xFF, pid0, pid1, 20}));
  const auto state = model->KeyState(2, 0);
  ASSERT_TRUE(state);
  // The level is stored low byte first: 0x80 and 0x0C make 0x0C80, which is 3200.
  EXPECT_EQ((*state)[4], 0x80);
  EXPECT_EQ((*state)[5], 0x0C);

  const std::string file = HALCY_SAMPLE_FIRMWARE;
  // The length of the file name travels in one byte ahead of the name, which leaves room for at
  // most 255 characters.
  Bytes flash = {0x00, 0xFE, 0xFF, 0xFF, 0x01, 0x00, 0xF0, static_cast<std::uint8_t>(file.size())};
  flash.insert(flash.end(), file.begin(), file.end());
  EXPECT_EQ(Ask(handler, flash), Bytes({0x00, 0xFE, 0xFF, 0xFF, pid0, pid1, 1, FirmwareFlashed}));
  // The image in the keyboard is a full 64 KiB.
  EXPECT_EQ(model->FlashedImage().size(), 65536u);
  EXPECT_TRUE(model->Violations().empty());
}

TEST_F(AltoRegistryTest, DemonstrationRunsPlugAltosByName) {
  auto first = hidsim::Bus::MakeDevice("alto", 0);
  auto second = hidsim::Bus::MakeDevice("alto", 1);
  ASSERT_TRUE(first && second);
  EXPECT_NE(dynamic_cast<hidsim::AltoModel*>(&first->GetModel()), nullptr);
  // The two devices share one bus and are told apart by path, so the number passed to MakeDevice
  // has to give each its own.
  EXPECT_NE(first->Interfaces()[0].path, second->Interfaces()[0].path);
  hidsim::Bus::Instance().Plug(first);
  hidsim::Bus::Instance().Plug(second);
  DeviceRegistry registry(MakeDeviceFactory(Quick()));
  registry.RescanDevices();
  EXPECT_EQ(registry.SnapshotDevices().size(), 2u);
}

}  // namespace
}  // namespace halcy
