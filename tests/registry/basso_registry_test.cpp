/*
 * Runs the real device factory and a registry scan against a simulated Basso, then checks what was
 * registered: product, version, driver class and the interface paths. The second test makes the
 * same model by name, as a demonstration run does.
 */
#include <gtest/gtest.h>

#include "basso/basso_model.h"
#include "devices/basso/hc_device_basso.h"
#include "halcy/settings.h"
#include "hidsim.h"
#include "registry/device_registry.h"

namespace halcy {
namespace {

TEST(BassoFactory, AScanRegistersTheBassoOnItsTwoInterfaces) {
  hidsim::Bus::Instance().Reset();
  auto keyboard = hidsim::MakeBassoDevice(0, {.version = 0x21});
  hidsim::Bus::Instance().Plug(keyboard);
  {
    // The registry has a block of its own so that it is destroyed, and its handles closed, before
    // the open handles are counted.
    DeviceRegistry registry(MakeDeviceFactory({}));
    registry.RescanDevices();
    const auto snapshot = registry.SnapshotDevices();
    ASSERT_EQ(snapshot.size(), 1u);
    EXPECT_EQ(snapshot[0].productId, settings::kProductIdBasso);
    EXPECT_EQ(snapshot[0].versionBytes[0], 0x21);

    HCDevice* device = registry.AcquireDevice(kFirstDeviceId);
    ASSERT_NE(dynamic_cast<HCDeviceBasso*>(device), nullptr);
    EXPECT_EQ(device->modelType(), 2);
    EXPECT_EQ(device->interfaceCount(), 2);
    // Reading goes through interface 2 and writing through interface 1, so swapped records would
    // show here.
    EXPECT_EQ(device->readPath, "hidsim/basso/0/2");
    EXPECT_EQ(device->writePath, "hidsim/basso/0/1");
    registry.ReleaseDevice(device);
    EXPECT_EQ(keyboard->ModelAs<hidsim::BassoModel>().CurrentProfile(), 6);
  }
  EXPECT_EQ(hidsim::Bus::Instance().OpenHandleCount(), 0);
  hidsim::Bus::Instance().Reset();
}

TEST(BassoFactory, DemonstrationRunsKnowTheModelByName) {
  auto keyboard = hidsim::Bus::MakeDevice("basso", 1);
  ASSERT_NE(keyboard, nullptr);
  ASSERT_EQ(keyboard->Interfaces().size(), 3u);
  EXPECT_EQ(keyboard->Interfaces()[1].path, "hidsim/basso/1/1");
  EXPECT_EQ(keyboard->Interfaces()[2].usagePage, 0xFF00);
}

}  // namespace
}  // namespace halcy
