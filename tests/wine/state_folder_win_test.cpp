// The state folder's DACL as the service sets it, read back and checked with
// AccessCheck: Wine lets every program write everywhere, so what a standard
// user may do is what the DACL says, not what Wine does.

#include <gtest/gtest.h>
#include <windows.h>
// After <windows.h>.
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "lighting/state_folder_win.h"
#include "lighting/state_store.h"

namespace halcy {
namespace {

namespace fs = std::filesystem;

constexpr wchar_t kService[] = L"halcy_tovi-service";

class StateFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t base[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, base), 0u);
    root_ = fs::path(base) / (L"halcy-state-" + std::to_wstring(GetCurrentProcessId()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code e;
    fs::remove_all(root_, e);
  }

  fs::path root_;
};

std::wstring SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring result = text;
  LocalFree(text);
  return result;
}

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// Whether this process's token is granted `desired`; `standardUser`: with the
// Administrators group deny-only, as UAC leaves it for a standard session.
bool Granted(PSECURITY_DESCRIPTOR descriptor, DWORD desired, bool standardUser) {
  HANDLE process = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &process));
  BYTE adminsBuffer[SECURITY_MAX_SID_SIZE];
  DWORD adminsSize = sizeof adminsBuffer;
  EXPECT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, adminsBuffer, &adminsSize));
  SID_AND_ATTRIBUTES denyOnly{adminsBuffer, 0};
  HANDLE restricted = nullptr;
  EXPECT_TRUE(CreateRestrictedToken(process, 0, standardUser ? 1 : 0, &denyOnly, 0, nullptr, 0,
                                    nullptr, &restricted));
  HANDLE impersonation = nullptr;
  EXPECT_TRUE(DuplicateToken(restricted, SecurityImpersonation, &impersonation));
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  PRIVILEGE_SET privileges{};
  DWORD privilegesSize = sizeof privileges;
  DWORD granted = 0;
  BOOL status = FALSE;
  EXPECT_TRUE(AccessCheck(descriptor, impersonation, desired, &mapping, &privileges,
                          &privilegesSize, &granted, &status));
  CloseHandle(impersonation);
  CloseHandle(restricted);
  CloseHandle(process);
  return status != FALSE;
}

// Windows' own derivation, checked on a SID every Windows system has.
TEST(ServiceSidTest, DerivedFromTheNameAsWindowsDoes) {
  EXPECT_EQ(ServiceSidText(L"TrustedInstaller"),
            L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
  // The name's case does not change it.
  EXPECT_EQ(ServiceSidText(L"trustedinstaller"), ServiceSidText(L"TRUSTEDINSTALLER"));
}

std::wstring AcesOf(PACL dacl) {
  std::wstring aces;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return L"?";
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) return L"not allowed";
    if (allowed->Mask != FILE_ALL_ACCESS) return L"not full control";
    if ((allowed->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) !=
        (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) {
      return L"not inherited";
    }
    aces += SidText(&allowed->SidStart) + L" ";
  }
  return aces;
}

bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The descriptor the folder gets: protected, three accounts, and a standard
// user (Administrators deny-only, as UAC leaves it) may neither add a file
// nor list one; the administrator may.
TEST(StateFolderDescriptorTest, OnlySystemAdministratorsAndTheServiceMayUseIt) {
  const std::wstring sddl = L"O:SYG:SY" + StateFolderSddl(kService);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                   &descriptor, nullptr));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "the DACL would inherit from ProgramData";
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  EXPECT_EQ(AcesOf(dacl), L"S-1-5-18 S-1-5-32-544 " + ServiceSidText(kService) + L" ");
  EXPECT_EQ(ServiceSidText(kService),
            L"S-1-5-80-1478250474-4180593235-1047472254-1657540663-2235348427");
  for (DWORD right : {DWORD{FILE_ADD_FILE}, DWORD{FILE_LIST_DIRECTORY}, DWORD{FILE_WRITE_DATA}}) {
    EXPECT_FALSE(Granted(descriptor, right, true)) << "standard user, right " << right;
    EXPECT_TRUE(Granted(descriptor, right, false)) << "administrator, right " << right;
  }
  LocalFree(descriptor);
}

TEST_F(StateFolderTest, NewAndExistingFoldersGetThatDescriptor) {
  const fs::path fresh = root_ / L"Halcy";
  const fs::path existing = root_ / L"Existing";
  ASSERT_TRUE(CreateDirectoryW(existing.c_str(), nullptr));
  for (const fs::path& folder : {fresh, existing}) {
    ASSERT_EQ(PrepareStateFolder(folder, kService), 0u) << Narrow(folder.wstring());
  }
  if (UnderWine()) {
    GTEST_SKIP() << "Wine keeps no DACL on files (it shows one made from the Unix mode): "
                    "the descriptor is checked above, its enforcement only on Windows";
  }
  for (const fs::path& folder : {fresh, existing}) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    EXPECT_EQ(AcesOf(dacl), L"S-1-5-18 S-1-5-32-544 " + ServiceSidText(kService) + L" ");
    LocalFree(descriptor);
  }
}

TEST_F(StateFolderTest, PlainFileOrMissingParentIsRefused) {
  const fs::path file = root_ / L"file";
  std::ofstream(file) << "x";
  EXPECT_EQ(PrepareStateFolder(file, kService), static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(PrepareStateFolder(root_ / L"no" / L"such", kService),
            static_cast<std::uint32_t>(ERROR_PATH_NOT_FOUND));
}

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stale temporary file, read-only or even a folder of that name, does not
// keep the state file from being written.
TEST_F(StateFolderTest, StaleTemporaryFileDoesNotBlockTheSave) {
  const fs::path state = root_ / L"lighting.state";
  const fs::path temporary = root_ / L"lighting.state.tmp";
  std::ofstream(temporary) << "planted";
  ASSERT_TRUE(SetFileAttributesW(temporary.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_EQ(WriteFileAtomically(state, "first"), 0u);
  EXPECT_EQ(Read(state), "first");
  EXPECT_FALSE(fs::exists(temporary));

  ASSERT_TRUE(CreateDirectoryW(temporary.c_str(), nullptr));
  ASSERT_EQ(WriteFileAtomically(state, "second"), 0u);
  EXPECT_EQ(Read(state), "second");
  // Only the folder in the way is left; no temporary file of the save.
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(root_)) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace halcy
