/*
 * Checks how the registry turns scans of a simulated bus into a list of keyboards with ids, and
 * how long each device object lives. Tests plug and unplug keyboards, call for a scan, then
 * compare the snapshot, the factory's creation count and the bus's record of closed handles. A
 * device that has been acquired outlives its removal from the list until it is released, so each
 * successful acquire needs its release. The last tests run scans beside requests and listings on
 * another thread.
 */
#include "registry/device_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "hidsim.h"
#include "support/test_device.h"

namespace halcy {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kTestTable;
using testing::TestFactoryOptions;

// Keeps the snapshot's order, so comparing the result checks the listing order as well as the ids.
std::vector<std::uint32_t> IdsOf(const std::vector<DeviceSummary>& summaries) {
  std::vector<std::uint32_t> ids;
  for (const auto& s : summaries) ids.push_back(s.deviceId);
  return ids;
}

class DeviceRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { hidsim::Bus::Instance().Reset(); }
  void TearDown() override {
    // The registry goes first because its devices own handles, which would otherwise still be open
    // when the bus counts them.
    registry_.reset();
    EXPECT_EQ(hidsim::Bus::Instance().OpenHandleCount(), 0);
    EXPECT_THAT(hidsim::Bus::Instance().Violations().size(), 0u);
    hidsim::Bus::Instance().Reset();
  }

  // Shared with the factory, so a test can change how later devices behave after the registry has
  // been built.
  std::shared_ptr<TestFactoryOptions> options_ = std::make_shared<TestFactoryOptions>();
  std::shared_ptr<int> created_ = std::make_shared<int>(0);
  std::unique_ptr<DeviceRegistry> registry_ =
      std::make_unique<DeviceRegistry>(testing::MakeTestFactory(options_, created_), kTestTable);
};

TEST_F(DeviceRegistryTest, IdsStartAtFFFFFE00InTableOrderAndLateArrivalsAppend) {
  testing::PlugCorvo("corvo-0");
  testing::PlugAlto("alto-0");
  registry_->RescanDevices();
  // Alto rows come before Corvo rows, whatever the plug order.
  auto snapshot = registry_->SnapshotDevices();
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_EQ(snapshot[0].productId, testing::kTestAlto);
  EXPECT_THAT(IdsOf(snapshot), ElementsAre(0xFFFFFE00, 0xFFFFFE01));

  testing::PlugAlto("alto-1");
  registry_->RescanDevices();
  EXPECT_THAT(IdsOf(registry_->SnapshotDevices()), ElementsAre(0xFFFFFE00, 0xFFFFFE01, 0xFFFFFE02));
  // Two objects come from the first scan and one from the second, although the second scan saw all
  // three keyboards.
  EXPECT_EQ(*created_, 3);  // known keyboards are only confirmed
}

TEST_F(DeviceRegistryTest, ReplugGetsANewId) {
  auto alto = testing::PlugAlto("alto-0");
  registry_->RescanDevices();
  hidsim::Bus::Instance().Unplug(alto);
  registry_->RescanDevices();
  EXPECT_THAT(registry_->SnapshotDevices(), IsEmpty());
  hidsim::Bus::Instance().Plug(alto);
  registry_->RescanDevices();
  // The same keyboard at the same path does not get 0xFFFFFE00 back, so an id held by a client
  // from before the unplugging cannot reach it.
  EXPECT_THAT(IdsOf(registry_->SnapshotDevices()), ElementsAre(0xFFFFFE01));
}

// Ids go only to keyboards that opened, and a failed Open is tried once per
// scan, however many records of the keyboard follow.
TEST_F(DeviceRegistryTest, FailedOpenSpendsNoIdAndIsTriedAgainNextScan) {
  options_->openResult = false;
  // The matching collection first, then three more of the same keyboard.
  auto alto = std::make_shared<hidsim::Device>(
      std::vector<hidsim::InterfaceInfo>{
          hidsim::MakeInterface("alto:0", testing::kTestVendor, testing::kTestAlto, 0xFFA1, 0x00A5,
                                0),
          hidsim::MakeInterface("alto:1", testing::kTestVendor, testing::kTestAlto, 0x0001, 0x0006,
                                1),
          hidsim::MakeInterface("alto:2", testing::kTestVendor, testing::kTestAlto, 0x000C, 0x0001,
                                2),
          hidsim::MakeInterface("alto:3", testing::kTestVendor, testing::kTestAlto, 0x0001, 0x0002,
                                3)},
      std::make_shared<hidsim::Model>());
  hidsim::Bus::Instance().Plug(alto);
  registry_->RescanDevices();
  // Four records of one keyboard lead to one attempt, and the next scan adds exactly one more.
  EXPECT_EQ(*created_, 1);
  EXPECT_THAT(registry_->SnapshotDevices(), IsEmpty());
  registry_->RescanDevices();
  EXPECT_EQ(*created_, 2);

  options_->openResult = true;
  testing::PlugCorvo("corvo-0");
  registry_->RescanDevices();
  // Two failed attempts came before this scan, yet the Alto still receives the first id and the
  // Corvo the second.
  EXPECT_THAT(IdsOf(registry_->SnapshotDevices()), ElementsAre(0xFFFFFE00, 0xFFFFFE01));
}

TEST_F(DeviceRegistryTest, BusyKeyboardUnpluggedIsMarkedGoneAndDroppedWhenItsRequestEnds) {
  auto alto = testing::PlugAlto("alto-0");
  registry_->RescanDevices();
  // Acquiring marks the device busy, which is what makes the scan below keep the object instead of
  // destroying it.
  HCDevice* device = registry_->AcquireDevice(kFirstDeviceId);
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(device->busy);

  hidsim::Bus::Instance().Unplug(alto);
  registry_->RescanDevices();
  EXPECT_TRUE(device->gone);
  EXPECT_THAT(registry_->SnapshotDevices(), IsEmpty());
  // The running request finishes on it; nothing else reaches it.
  EXPECT_EQ(registry_->AcquireDevice(kFirstDeviceId), nullptr);
  EXPECT_EQ(hidsim::Bus::Instance().CloseCount("alto-0"), 0);
  registry_->ReleaseDevice(device);

  // Dropped as the request ended, without waiting for another scan.
  EXPECT_EQ(hidsim::Bus::Instance().CloseCount("alto-0"), 1);
  EXPECT_EQ(registry_->AcquireDevice(kFirstDeviceId), nullptr);
  registry_->RescanDevices();
  // The count stays at 1: a later scan must not close the same handle again.
  EXPECT_EQ(hidsim::Bus::Instance().CloseCount("alto-0"), 1);
}

TEST_F(DeviceRegistryTest, GoneKeyboardFoundAgainIsRegisteredAfresh) {
  auto alto = testing::PlugAlto("alto-0");
  registry_->RescanDevices();
  HCDevice* device = registry_->AcquireDevice(kFirstDeviceId);
  hidsim::Bus::Instance().Unplug(alto);
  registry_->RescanDevices();
  hidsim::Bus::Instance().Plug(alto);
  // The path is back while the old object is still busy. The scan must make a new object for it,
  // since the old one's handles belong to the earlier plug.
  registry_->RescanDevices();
  // The old object is unlisted, and goes as its request ends.
  EXPECT_FALSE(device->present);
  EXPECT_TRUE(device->gone);
  registry_->ReleaseDevice(device);
  EXPECT_EQ(hidsim::Bus::Instance().CloseCount("alto-0"), 1);
  EXPECT_THAT(IdsOf(registry_->SnapshotDevices()), ElementsAre(kFirstDeviceId + 1));
}

TEST_F(DeviceRegistryTest, BassoNeedsBothInterfaces) {
  testing::PlugBasso("basso-a", /*withSecond=*/false);
  registry_->RescanDevices();
  EXPECT_THAT(registry_->SnapshotDevices(), IsEmpty());
  // Half a Basso never reaches the factory.
  EXPECT_EQ(*created_, 0);

  testing::PlugBasso("basso-b");
  registry_->RescanDevices();
  // The incomplete Basso is still plugged in but has used no id, so the complete one gets the
  // first.
  HCDevice* device = registry_->AcquireDevice(kFirstDeviceId);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->readPath, "basso-b:2");
  EXPECT_EQ(device->writePath, "basso-b:1");
  EXPECT_NE(device->readDevice, device->writeDevice);
  registry_->ReleaseDevice(device);
}

TEST_F(DeviceRegistryTest, KeyboardWhoseHandleDidNotOpenIsDroppedBySameScan) {
  auto alto = testing::PlugAlto("alto-0");
  // Makes the first open call on this keyboard fail. The factory has still made its object, as the
  // count of 1 shows, and that object must be out of reach once the scan returns.
  alto->Arm({.call = hidsim::Call::Open, .nth = 1});
  registry_->RescanDevices();
  EXPECT_EQ(*created_, 1);
  EXPECT_EQ(registry_->AcquireDevice(kFirstDeviceId), nullptr);
}

TEST_F(DeviceRegistryTest, ClearDevicesEmptiesTheList) {
  testing::PlugAlto("alto-0");
  testing::PlugCorvo("corvo-0");
  registry_->RescanDevices();
  // Held across the clearing, to show that ClearDevices unlists a busy device without destroying
  // it.
  HCDevice* running = registry_->AcquireDevice(kFirstDeviceId);
  registry_->ClearDevices();
  EXPECT_THAT(registry_->SnapshotDevices(), IsEmpty());
  EXPECT_EQ(registry_->AcquireDevice(kFirstDeviceId), nullptr);
  // A request that was running keeps a live object.
  EXPECT_EQ(running->readPath, "alto-0");
  registry_->ReleaseDevice(running);
}

// Requests on one thread while another scans through plugs and unplugs.
TEST_F(DeviceRegistryTest, RequestsAndScansOnTwoThreads) {
  auto alto = testing::PlugAlto("alto-0");
  testing::PlugCorvo("corvo-0");
  registry_->RescanDevices();
  std::atomic<bool> done{false};
  std::thread requests([&] {
    while (!done) {
      // The Corvo keeps 0xFFFFFE01 throughout, while each replug moves the Alto on by one: the
      // first gives it 0xFFFFFE02 and the sixth 0xFFFFFE07, the last id tried here. A null result
      // is therefore normal.
      for (std::uint32_t id = kFirstDeviceId; id < kFirstDeviceId + 8; ++id) {
        if (HCDevice* device = registry_->AcquireDevice(id)) {
          // Reads from the object while the other thread may be unlisting it, which works only if
          // acquiring keeps it alive.
          EXPECT_FALSE(device->readPath.empty());
          registry_->ReleaseDevice(device);
        }
      }
      registry_->SnapshotDevices();
    }
  });
  for (int i = 0; i < 200; ++i) {
    if (i % 2 == 0) {
      hidsim::Bus::Instance().Unplug(alto);
    } else {
      hidsim::Bus::Instance().Plug(alto);
    }
    registry_->RescanDevices();
  }
  // Must be set before the join, as the request loop has no other way to end.
  done = true;
  requests.join();
}

}  // namespace
}  // namespace halcy

namespace halcy {
namespace {

// A keyboard whose Open waits until the test lets it go.
class HeldOpenDevice : public testing::TestDevice {
 public:
  // The promise is held by reference and must outlive the device. It can be fulfilled only once,
  // so each promise allows one Open.
  HeldOpenDevice(const hid_device_info& record, std::uint32_t id, std::shared_future<void> release,
                 std::promise<void>& entered)
      : TestDevice(record, id), release_(std::move(release)), entered_(entered) {}
  bool Open() override {
    // Signals before waiting, so the test knows that the scan is inside Open and will stay there.
    entered_.set_value();
    release_.wait();
    return TestDevice::Open();
  }

 private:
  std::shared_future<void> release_;
  std::promise<void>& entered_;
};

// While a scan opens a new keyboard, the keyboards already listed stay in
// the list: a client listing then sees them all.
TEST(DeviceRegistryScanTest, ListTakenDuringAScanHoldsTheKeyboardsAlreadyListed) {
  hidsim::Bus::Instance().Reset();
  std::promise<void> release;
  std::promise<void> entered;
  std::shared_future<void> released = release.get_future().share();
  auto options = std::make_shared<TestFactoryOptions>();
  DeviceFactory plain = testing::MakeTestFactory(options);
  DeviceRegistry registry(
      [&](DeviceType type, const hid_device_info& a, const hid_device_info& b,
          std::uint32_t id) -> std::unique_ptr<HCDevice> {
        // Only this path gets the held device; the keyboards of the first scan open normally.
        if (std::string(a.path) == "alto-new") {
          return std::make_unique<HeldOpenDevice>(a, id, released, entered);
        }
        return plain(type, a, b, id);
      },
      kTestTable);
  testing::PlugAlto("alto-0");
  testing::PlugCorvo("corvo-0");
  registry.RescanDevices();
  ASSERT_EQ(registry.SnapshotDevices().size(), 2u);

  // The Alto rows are scanned first: the Corvo is looked at only after.
  testing::PlugAlto("alto-new");
  std::thread scan([&] { registry.RescanDevices(); });
  // Without this wait the snapshot could be taken before the scan had begun, and would prove
  // nothing.
  entered.get_future().wait();
  // Open is still blocked and is released only after this line, so a registry that locked its list
  // for the whole scan would hang here.
  EXPECT_THAT(IdsOf(registry.SnapshotDevices()), ElementsAre(0xFFFFFE00, 0xFFFFFE01));
  release.set_value();
  scan.join();
  EXPECT_EQ(registry.SnapshotDevices().size(), 3u);
  registry.ClearDevices();
  hidsim::Bus::Instance().Reset();
}

}  // namespace
}  // namespace halcy
