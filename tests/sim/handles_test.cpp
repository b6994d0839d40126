/*
 * Checks how the simulated bus keeps track of handles: opens and closes per path, the handles
 * still open, and a list of violations for misuse. Misuse fails or is ignored towards the caller
 * and is then read back from the bus, newest entry last. Further tests cover opening by path or by
 * ids, and the record and strings an open handle gives. Counts and violations live in the one
 * shared bus, so the tests rely on starting with none.
 */
#include <cerrno>
#include <functional>

#include "sim_fixture.h"

namespace hidsim_test {
namespace {

using HandleTest = SimTest;

TEST_F(HandleTest, OpensAndClosesAreCountedPerPath) {
  PlugGeneric("h/a");
  PlugGeneric("h/b");
  hid_device* a1 = hid_open_path("h/a");
  hid_device* a2 = hid_open_path("h/a");
  hid_device* b = hid_open_path("h/b");
  ASSERT_NE(a1, nullptr);
  ASSERT_NE(a2, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a1, a2);
  EXPECT_EQ(Bus::Instance().OpenHandleCount(), 3);
  // One entry per open handle, so a path opened twice is listed twice.
  EXPECT_EQ(Bus::Instance().OpenHandlePaths(), (std::vector<std::string>{"h/a", "h/a", "h/b"}));

  hid_close(a1);
  hid_close(b);
  EXPECT_EQ(Bus::Instance().OpenHandlePaths(), (std::vector<std::string>{"h/a"}));
  // Counts opens ever made and does not fall on a close: h/a has 2 opens and 1 close, which leaves
  // the one handle listed above.
  EXPECT_EQ(Bus::Instance().OpenCount("h/a"), 2);
  EXPECT_EQ(Bus::Instance().CloseCount("h/a"), 1);
  EXPECT_EQ(Bus::Instance().CloseCount("h/b"), 1);
  hid_close(a2);
  EXPECT_EQ(Bus::Instance().OpenHandleCount(), 0);
  EXPECT_TRUE(Bus::Instance().Violations().empty());
}

TEST_F(HandleTest, DoubleCloseIsRecordedAndHarmless) {
  PlugGeneric("h/dc");
  hid_device* dev = hid_open_path("h/dc");
  ASSERT_NE(dev, nullptr);
  hid_close(dev);
  // The pointer is already closed, but the simulator still knows it and its path. The second close
  // counts in CloseCount, while the number of open handles stays at 0 instead of dropping below
  // it.
  hid_close(dev);
  EXPECT_EQ(Bus::Instance().CloseCount("h/dc"), 2);
  EXPECT_EQ(Bus::Instance().OpenHandleCount(), 0);
  auto violations = Bus::Instance().Violations();
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0].what, "double close");
  EXPECT_EQ(violations[0].path, "h/dc");
  EXPECT_EQ(violations[0].call, "hid_close");
}

TEST_F(HandleTest, EveryCallOnAClosedHandleFailsAndIsRecorded) {
  PlugGeneric("h/uac");
  hid_device* dev = hid_open_path("h/uac");
  ASSERT_NE(dev, nullptr);
  hid_close(dev);

  // Both buffers are valid, so the closed handle is the only reason for a call to fail.
  unsigned char buf[8] = {1, 2, 3};
  wchar_t text[16];
  struct Case {
    const char* call;
    std::function<int()> run;
  };
  // Each name must match the function name stored in the violation. hid_get_device_info returns a
  // pointer, so its null is turned into -1 to fit the common check. The read with time-out -1
  // would wait without limit if the closed handle were not noticed first.
  const Case cases[] = {
      {"hid_write", [&] { return hid_write(dev, buf, 3); }},
      {"hid_read", [&] { return hid_read(dev, buf, sizeof buf); }},
      {"hid_read_timeout", [&] { return hid_read_timeout(dev, buf, sizeof buf, -1); }},
      {"hid_send_feature_report", [&] { return hid_send_feature_report(dev, buf, 3); }},
      {"hid_get_feature_report", [&] { return hid_get_feature_report(dev, buf, sizeof buf); }},
      {"hid_get_input_report", [&] { return hid_get_input_report(dev, buf, sizeof buf); }},
      {"hid_set_nonblocking", [&] { return hid_set_nonblocking(dev, 1); }},
      {"hid_get_device_info", [&] { return hid_get_device_info(dev) == nullptr ? -1 : 0; }},
      {"hid_get_product_string", [&] { return hid_get_product_string(dev, text, 16); }},
      {"hid_get_indexed_string", [&] { return hid_get_indexed_string(dev, 1, text, 16); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    errno = 0;
    EXPECT_EQ(c.run(), -1);
    EXPECT_EQ(errno, EBADF);
    // Fetched anew on each pass, because every call adds an entry; the last one belongs to the
    // call just made.
    auto violations = Bus::Instance().Violations();
    ASSERT_FALSE(violations.empty());
    EXPECT_EQ(violations.back().what, "use after close");
    EXPECT_EQ(violations.back().call, c.call);
    EXPECT_EQ(violations.back().path, "h/uac");
  }
  // Asking a closed handle for its error is itself a use after close, so this call is recorded as
  // well.
  EXPECT_STRNE(hid_error(dev), L"Success");
  EXPECT_EQ(Bus::Instance().Violations().back().call, "hid_error");
}

TEST_F(HandleTest, APointerThatWasNeverAHandleIsRecognised) {
  int notADevice = 0;
  // Points at a plain int, so the simulator has to recognise a handle by its address and not by
  // reading what lies behind it.
  auto* bogus = reinterpret_cast<hid_device*>(&notADevice);
  unsigned char buf[2] = {0, 1};
  EXPECT_EQ(hid_write(bogus, buf, 2), -1);
  hid_close(bogus);
  EXPECT_EQ(hid_write(nullptr, buf, 2), -1);
  hid_close(nullptr);  // allowed, as in hidapi
  auto violations = Bus::Instance().Violations();
  // Four calls, three entries: the write and the close on the bogus pointer and the write on null.
  // Closing null adds none.
  ASSERT_EQ(violations.size(), 3u);
  EXPECT_EQ(violations[0].what, "unknown handle");
  EXPECT_EQ(violations[1].what, "unknown handle");
  EXPECT_EQ(violations[2].what, "null handle");
}

TEST_F(HandleTest, AMissingPathFailsWithHidapisText) {
  errno = 0;
  EXPECT_EQ(hid_open_path("no/such"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // The text names the path and ends with the message for ENOENT, the errno checked above.
  EXPECT_STREQ(hid_error(nullptr),
               L"Failed to open a device with path 'no/such': No such file or directory");
}

TEST_F(HandleTest, ALeakedHandleIsCountedUntilReset) {
  PlugGeneric("h/leak");
  // The pointer is not kept, so no hid_close can follow.
  ASSERT_NE(hid_open_path("h/leak"), nullptr);
  EXPECT_EQ(Bus::Instance().OpenHandleCount(), 1);
  // Reset drops the open handle without a close, taking the count from 1 to 0.
  Bus::Instance().Reset();
  EXPECT_EQ(Bus::Instance().OpenHandleCount(), 0);
}

TEST_F(HandleTest, OpenByIdsTakesTheFirstMatchingRecord) {
  PlugGeneric("id/1", 0x10, 0x20);
  PlugGeneric("id/2", 0x10, 0x21);
  // Both devices share the vendor id, so the product id has to decide: id/1 is passed over
  // although it was plugged first. A null serial number matches any.
  hid_device* dev = hid_open(0x10, 0x21, nullptr);
  ASSERT_NE(dev, nullptr);
  EXPECT_STREQ(hid_get_device_info(dev)->path, "id/2");
  hid_close(dev);

  EXPECT_EQ(hid_open(0x10, 0x22, nullptr), nullptr);
  EXPECT_STREQ(hid_error(nullptr), L"No HID devices with requested VID/PID found in the system.");
  // The ids do match id/1 here and only the serial number fails, which gives a different text from
  // the case where no ids match.
  EXPECT_EQ(hid_open(0x10, 0x20, L"no serial"), nullptr);
  EXPECT_STREQ(hid_error(nullptr), L"Device with requested VID/PID/(SerialNumber) not found");
}

TEST_F(HandleTest, DeviceInfoAndStringsComeFromTheInterface) {
  auto info = MakeInterface("s/kb", 0x3A5C, 0x0A01, 0xFF00, 0x61, 2);
  // Only the product string is set; the manufacturer string is left empty and is read back below
  // as a success with empty text.
  info.product = L"Emulated keyboard";
  Bus::Instance().Plug(hidsim::MakeGenericDevice({info}));
  hid_device* dev = hid_open_path("s/kb");
  ASSERT_NE(dev, nullptr);

  // The record belongs to the handle: it is not freed here and must not be used after hid_close.
  hid_device_info* record = hid_get_device_info(dev);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->usage, 0x61);
  EXPECT_EQ(record->interface_number, 2);
  // Describes the opened interface alone, unlike the chained list from hid_enumerate.
  EXPECT_EQ(record->next, nullptr);

  // Room for seven characters and the terminator, which is why "Emulated keyboard" comes back as
  // "Emulate".
  wchar_t text[8];
  EXPECT_EQ(hid_get_product_string(dev, text, 8), 0);
  EXPECT_STREQ(text, L"Emulate");  // cut to the buffer, terminated
  EXPECT_EQ(hid_get_manufacturer_string(dev, text, 8), 0);
  EXPECT_STREQ(text, L"");
  // A null buffer is refused even though the length given is 8.
  EXPECT_EQ(hid_get_serial_number_string(dev, nullptr, 8), -1);
  EXPECT_STREQ(hid_error(dev), L"Zero buffer/length");
  EXPECT_EQ(hid_get_indexed_string(dev, 1, text, 8), -1);
  EXPECT_STREQ(hid_error(dev), L"hid_get_indexed_string: not supported by hidraw");
  hid_close(dev);

  // Compares what the linked library reports at run time with the header's macros, so a mismatch
  // between the two shows up here.
  EXPECT_EQ(hid_version()->major, HID_API_VERSION_MAJOR);
  EXPECT_EQ(hid_version()->minor, HID_API_VERSION_MINOR);
  EXPECT_STREQ(hid_version_str(), HID_API_VERSION_STR);
}

}  // namespace
}  // namespace hidsim_test
