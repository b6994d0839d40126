// The programs bind hidapi.dll at load time and share its C run time, so an
// errno that the library sets is the one the program reads.
#include <gtest/gtest.h>
#include <hidapi.h>
#include <windows.h>

#include <cerrno>

namespace {

TEST(HidapiDllTest, IsBoundAtLoadTime) { EXPECT_NE(GetModuleHandleW(L"hidapi.dll"), nullptr); }

TEST(HidapiDllTest, ErrnoSetInTheLibraryIsTheProgramsErrno) {
  errno = 0;
  EXPECT_EQ(hid_open_path("no/such/device"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(hid_open_path(nullptr), nullptr);
  EXPECT_EQ(errno, EFAULT);
}

}  // namespace
