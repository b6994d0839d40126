/*
 * Checks what hid_enumerate reports for devices plugged into the simulated bus: the record fields,
 * the filter by ids, the order of records and the error text left afterwards. Tests plug devices
 * into the bus, then turn the returned list into path strings for comparison. The bus is one
 * shared instance, and the tests count on finding it empty at their start. The last test leaves
 * enumeration aside and makes devices from named models.
 */
#include <cstring>

#include "sim_fixture.h"

namespace hidsim_test {
namespace {

// Copies each path into a string, so the result outlives the list. A null list gives an empty
// vector.
std::vector<std::string> Paths(hid_device_info* devs) {
  std::vector<std::string> paths;
  for (hid_device_info* cur = devs; cur != nullptr; cur = cur->next) paths.push_back(cur->path);
  return paths;
}

// Frees the list before returning. The wildcard test reads hid_error(nullptr) after this, so
// freeing must leave the global text as hid_enumerate set it.
std::vector<std::string> EnumeratePaths(unsigned short vid, unsigned short pid) {
  hid_device_info* devs = hid_enumerate(vid, pid);
  std::vector<std::string> paths = Paths(devs);
  hid_free_enumeration(devs);
  return paths;
}

using EnumerationTest = SimTest;

TEST_F(EnumerationTest, RecordsCarryEachInterfaceInPlugOrder) {
  auto a = hidsim::MakeGenericDevice({MakeInterface("kb/a0", 0x3A5C, 0x0B01, 0xFF00, 0x01, 0),
                                      MakeInterface("kb/a1", 0x3A5C, 0x0B01, 0xFF01, 0x02, 1)});
  Bus::Instance().Plug(a);
  PlugGeneric("kb/b", 0x3A5C, 0x0C01);

  hid_device_info* devs = hid_enumerate(0, 0);
  ASSERT_EQ(Paths(devs), (std::vector<std::string>{"kb/a0", "kb/a1", "kb/b"}));
  // The record of the device's second interface. Its usage page, usage and number all differ from
  // the first one's, so values taken from the wrong interface would show.
  hid_device_info* second = devs->next;
  EXPECT_EQ(second->vendor_id, 0x3A5C);
  EXPECT_EQ(second->product_id, 0x0B01);
  EXPECT_EQ(second->usage_page, 0xFF01);
  EXPECT_EQ(second->usage, 0x02);
  EXPECT_EQ(second->interface_number, 1);
  EXPECT_EQ(second->release_number, 0);
  EXPECT_EQ(second->bus_type, HID_API_BUS_USB);
  // Strings are empty, never null, as hidraw gives them for a USB device.
  ASSERT_NE(second->serial_number, nullptr);
  ASSERT_NE(second->manufacturer_string, nullptr);
  ASSERT_NE(second->product_string, nullptr);
  EXPECT_STREQ(second->serial_number, L"");
  EXPECT_STREQ(second->product_string, L"");
  // Frees the whole chain, so second dangles from here on.
  hid_free_enumeration(devs);
  EXPECT_STREQ(hid_error(nullptr), L"Success");
}

TEST_F(EnumerationTest, ZeroIsAWildcardForEitherId) {
  PlugGeneric("p/1", 0x1000, 0x0001);
  PlugGeneric("p/2", 0x2000, 0x0001);
  PlugGeneric("p/3", 0x1000, 0x0002);
  struct Case {
    unsigned short vid, pid;
    std::vector<std::string> paths;
    const wchar_t* error;
  };
  // The last row takes its vendor from p/2 and its product from p/3. Both ids are on the bus but
  // on no single device, so one record must match both.
  const Case cases[] = {
      {0, 0, {"p/1", "p/2", "p/3"}, L"Success"},
      {0x1000, 0, {"p/1", "p/3"}, L"Success"},
      {0, 0x0001, {"p/1", "p/2"}, L"Success"},
      {0x1000, 0x0002, {"p/3"}, L"Success"},
      {0x2000, 0x0002, {}, L"No HID devices with requested VID/PID found in the system."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.vid << ":" << c.pid);
    EXPECT_EQ(EnumeratePaths(c.vid, c.pid), c.paths);
    EXPECT_STREQ(hid_error(nullptr), c.error);
  }
}

TEST_F(EnumerationTest, AnEmptyBusGivesNullAndSaysSo) {
  // The text differs from the one for a filter that matches nothing, which mentions the requested
  // VID/PID.
  EXPECT_EQ(hid_enumerate(0, 0), nullptr);
  EXPECT_STREQ(hid_error(nullptr), L"No HID devices found in the system.");
  // The next call that succeeds clears the text.
  EXPECT_EQ(hid_init(), 0);
  EXPECT_STREQ(hid_error(nullptr), L"Success");
}

TEST_F(EnumerationTest, OrderIsSetByPathAndUnlistedPathsFollowInTheirOrder) {
  for (const char* path : {"o/1", "o/2", "o/3", "o/4"}) PlugGeneric(path);
  // Listed paths come first, in list order; o/2 and o/4 are not listed and keep their plug order.
  Bus::Instance().SetEnumerationOrder({"o/3", "o/1"});
  EXPECT_EQ(EnumeratePaths(0, 0), (std::vector<std::string>{"o/3", "o/1", "o/2", "o/4"}));
}

TEST_F(EnumerationTest, UnplugRemovesAllInterfacesAndReplugAppends) {
  auto two = hidsim::MakeGenericDevice(
      {MakeInterface("u/a0", 1, 1, 0xFF00, 1, 0), MakeInterface("u/a1", 1, 1, 0xFF00, 2, 1)});
  Bus::Instance().Plug(two);
  PlugGeneric("u/b");
  // Unplug takes the device, not a path, so both u/a0 and u/a1 go at once.
  Bus::Instance().Unplug(two);
  EXPECT_EQ(EnumeratePaths(0, 0), (std::vector<std::string>{"u/b"}));
  EXPECT_FALSE(two->Plugged());
  // The test's own pointer kept the device alive while it was off the bus. Plugged again, it goes
  // behind u/b.
  Bus::Instance().Plug(two);
  EXPECT_EQ(EnumeratePaths(0, 0), (std::vector<std::string>{"u/b", "u/a0", "u/a1"}));
  // Counts devices, not interfaces: three records, two devices.
  EXPECT_EQ(Bus::Instance().Devices().size(), 2u);
}

TEST_F(EnumerationTest, APathCanBePluggedOnlyOnce) {
  PlugGeneric("dup");
  // A refused plug must leave the bus as it was, with the one path listed once.
  EXPECT_THROW(PlugGeneric("dup"), std::invalid_argument);
  EXPECT_EQ(EnumeratePaths(0, 0).size(), 1u);
}

TEST_F(EnumerationTest, RegisteredModelsAreMadeByName) {
  auto names = Bus::ModelNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "generic"), names.end());
  EXPECT_EQ(Bus::MakeDevice("no such model", 0), nullptr);

  // The factory gets the index passed to MakeDevice, so index 3 gives the path pad3.
  Bus::RegisterModel("test-pad", [](int index) {
    return hidsim::MakeGenericDevice(
        {MakeInterface("pad" + std::to_string(index), 7, 8, 0xFF00, 1, 0)});
  });
  auto pad = Bus::MakeDevice("test-pad", 3);
  ASSERT_NE(pad, nullptr);
  EXPECT_EQ(pad->Interfaces()[0].path, "pad3");
}

}  // namespace
}  // namespace hidsim_test
