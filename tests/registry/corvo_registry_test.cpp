// The Corvo through the factory and a scan: one interface, listed with the
// version it reports, dropped when it reports none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "corvo/corvo_model.h"
#include "devices/corvo/hc_device_corvo.h"
#include "halcy/settings.h"
#include "hidsim.h"
#include "registry/device_registry.h"

namespace halcy {
namespace {

using ::testing::ElementsAre;

// Plugs one simulated Corvo in before each test. The test and the device share the model, so a
// version text set after plugging in is still the one the scan reads.
class CorvoRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hidsim::Bus::Instance().Reset();
    hidsim::Bus::Instance().Plug(device_);
  }
  void TearDown() override {
    // A registry local to the test body has been destroyed by now, so a handle still open here was
    // leaked.
    EXPECT_EQ(hidsim::Bus::Instance().OpenHandleCount(), 0);
    hidsim::Bus::Instance().Reset();
  }

  std::shared_ptr<hidsim::CorvoModel> model_ = std::make_shared<hidsim::CorvoModel>();
  std::shared_ptr<hidsim::Device> device_ = hidsim::MakeCorvoDevice(0, model_);
};

TEST_F(CorvoRegistryTest, FactoryMakesACorvoWithOneInterface) {
  // The record takes a mutable char pointer, so the path is copied into a string that stays alive
  // while the record is used.
  std::string path = device_->Interfaces()[hidsim::CorvoModel::kControlInterface].path;
  hid_device_info record{};
  record.path = path.data();
  record.vendor_id = device_->Interfaces()[1].vendorId;
  record.product_id = device_->Interfaces()[1].productId;
  // With a single interface, the same record serves as both the first and the second argument.
  std::unique_ptr<HCDevice> device = CreateDevice(DeviceTypeCorvo, record, record, 0xFFFFFE07);
  ASSERT_NE(dynamic_cast<HCDeviceCorvo*>(device.get()), nullptr);
  EXPECT_EQ(device->modelType(), DeviceTypeCorvo);
  EXPECT_EQ(device->interfaceCount(), 1);
  EXPECT_EQ(device->deviceId, 0xFFFFFE07u);
  EXPECT_EQ(device->readPath, path);
}

TEST_F(CorvoRegistryTest, ScanListsTheCorvoWithItsVersion) {
  model_->SetVersionText("CORVO V2/BOOT V9");
  DeviceRegistry registry(MakeDeviceFactory({}));
  registry.RescanDevices();
  std::vector<DeviceSummary> devices = registry.SnapshotDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].deviceId, kFirstDeviceId);
  EXPECT_EQ(devices[0].productId, settings::kProductIdCorvo);
  // The text "CORVO V2/BOOT V9" yields 2 and 9, and the third byte stays 0.
  EXPECT_THAT(devices[0].versionBytes, ElementsAre(2, 9, 0));
}

TEST_F(CorvoRegistryTest, ScanDropsACorvoWhoseVersionCannotBeRead) {
  model_->SetVersionText("no version here");
  DeviceRegistry registry(MakeDeviceFactory({}));
  registry.RescanDevices();
  // The keyboard is still plugged in; failing to give a version is enough to keep it off the list.
  EXPECT_TRUE(registry.SnapshotDevices().empty());
}

}  // namespace
}  // namespace halcy
