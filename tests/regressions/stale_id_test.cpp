// A keyboard that can never be opened (no access to its node) used to spend
// an id on every scan, so after a few hundred hot-plug events the counter
// had come round and a client's stale id reached a different keyboard. Ids
// now go only to keyboards that opened.

#include <gtest/gtest.h>

#include <cerrno>

#include "alto/alto_model.h"
#include "corvo/corvo_model.h"
#include "generic_model.h"
#include "hidsim.h"
#include "models/model_list.h"
#include "registry/device_registry.h"

namespace halcy {
namespace {

TEST(StaleDeviceId, NeverReachesAnotherKeyboardThrough100000HotPlugEvents) {
  hidsim::Bus& bus = hidsim::Bus::Instance();
  bus.Reset();
  DriverSettings settings;
  settings.altoFirmwarePause = std::chrono::milliseconds(0);
  DeviceRegistry registry(MakeDeviceFactory(settings));

  // A client learns this keyboard's id, and the keyboard goes.
  auto first = hidsim::MakeAltoDevice(0);
  bus.Plug(first);
  registry.RescanDevices();
  ASSERT_EQ(registry.SnapshotDevices().size(), 1u);
  const std::uint32_t stale = registry.SnapshotDevices()[0].deviceId;
  bus.Unplug(first);
  registry.RescanDevices();

  // Plugged throughout; every open of it fails for lack of access.
  auto locked = hidsim::MakeCorvoDevice(0);
  hidsim::Fault denied;
  denied.call = hidsim::Call::Open;
  denied.errnoValue = EACCES;
  denied.errorText = L"";
  denied.count = -1;
  locked->Arm(denied);
  bus.Plug(locked);

  // Hot-plug events: a mouse comes and goes, and now and then another
  // keyboard is plugged in again.
  auto mouse = hidsim::MakeGenericDevice(
      {hidsim::MakeInterface("hidsim/mouse", 0x1234, 0x5678, 0x0001, 0x0002, 0)});
  auto other = hidsim::MakeAltoDevice(1);
  std::uint32_t expected = stale + 1;
  for (int event = 0; event < 100000; ++event) {
    if (event % 1000 == 0) {
      if (event % 2000 == 0) {
        bus.Plug(other);
      } else {
        bus.Unplug(other);
      }
    } else if (event % 2 == 0) {
      bus.Plug(mouse);
    } else {
      bus.Unplug(mouse);
    }
    registry.RescanDevices();
    if (event % 2000 == 0) {
      // Each new plug takes the next id; none comes round to the stale one.
      const auto listed = registry.SnapshotDevices();
      ASSERT_EQ(listed.size(), 1u) << "event " << event;
      ASSERT_EQ(listed[0].deviceId, expected) << "event " << event;
      ++expected;
    }
    ASSERT_EQ(registry.AcquireDevice(stale), nullptr) << "event " << event;
  }
  EXPECT_GE(locked->CallCount(hidsim::Call::Open), 100000);
  registry.ClearDevices();
  bus.Reset();
}

}  // namespace
}  // namespace halcy
