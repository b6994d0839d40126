/*
 * Keeps the state under ProgramData in a folder with its own access list, and reads and replaces
 * the state file there through Win32 calls. DefaultStateDirectory creates or repairs that folder
 * by way of PrepareStateFolder and gives an empty path when this fails, which turns the state file
 * off. An existing folder has its owner checked before its access list is rewritten. Saving goes
 * through a temporary file that is flushed and then moved over the old one.
 */
#include <windows.h>
// Security descriptors and known folders; after <windows.h>.
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "lighting/state_folder_win.h"
#include "lighting/state_store.h"

namespace halcy {
namespace {

// The service that keeps the state, by the name the service host registers.
constexpr wchar_t kStateService[] = L"halcy_tovi-service";

// Frees what the security functions allocate with LocalAlloc, such as the descriptors held below.
struct LocalDeleter {
  void operator()(void* p) const { LocalFree(p); }
};
using LocalPointer = std::unique_ptr<void, LocalDeleter>;

std::filesystem::path ProgramDataFolder() {
  PWSTR known = nullptr;
  // Used when the shell cannot name the folder.
  std::filesystem::path folder = L"C:\\ProgramData";
  if (SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &known) == S_OK) {
    folder = known;
  }
  // Needed whether or not the call succeeded; CoTaskMemFree does nothing on null.
  CoTaskMemFree(known);
  return folder;
}

// The account this process runs as: the service's own (LocalService), or
// whoever runs it by hand.
bool IsOwnUser(PSID sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // TokenUser returns a TOKEN_USER followed by the SID it points to, so the buffer has room for
  // both, with the longest SID possible. The SID lives in this buffer and must be compared before
  // the function returns.
  alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  const bool same = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
                    EqualSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, sid);
  CloseHandle(token);
  return same;
}

// Accepts SYSTEM, Administrators, the service's SID or the account running this process. If the
// service SID text cannot be converted, only that one comparison is skipped.
bool IsTrustedOwner(PSID owner, const std::wstring& serviceSid) {
  if (IsWellKnownSid(owner, WinLocalSystemSid) ||
      IsWellKnownSid(owner, WinBuiltinAdministratorsSid))
    return true;
  PSID service = nullptr;
  if (ConvertStringSidToSidW(serviceSid.c_str(), &service)) {
    const bool same = EqualSid(owner, service);
    LocalFree(service);
    if (same) return true;
  }
  return IsOwnUser(owner);
}

// Whoever made an existing folder: a user who made it first keeps the
// owner's right to change its DACL again, so such a folder is not used.
DWORD CheckExistingFolder(const std::wstring& folder, const std::wstring& serviceSid) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError();
  // A reparse point, such as a junction or symbolic link, could lead elsewhere, so it is refused
  // even though it also carries the directory attribute.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return ERROR_ACCESS_DENIED;
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD e = GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                        &owner, nullptr, nullptr, nullptr, &descriptor);
  if (e != ERROR_SUCCESS) return e;
  // owner points into the descriptor, so this must stay alive until the owner has been compared.
  LocalPointer held(descriptor);
  return owner != nullptr && IsTrustedOwner(owner, serviceSid) ? 0 : ERROR_ACCESS_DENIED;
}

// A temporary file left behind (or planted, read-only, or a folder of that
// name) must not block every later save: it is removed first, and where it
// cannot be, a name of this process's own is used instead.
HANDLE CreateTemporary(const std::filesystem::path& path, std::wstring& temporary) {
  temporary = path.wstring() + L".tmp";
  // DeleteFileW fails on a read-only file, so that attribute is cleared first. Both calls may
  // fail, most simply because nothing was left behind; the create below decides.
  SetFileAttributesW(temporary.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(temporary.c_str());
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) return file;
  const DWORD e = GetLastError();
  // Only these two errors suggest that the name itself is blocked. For others, such as a full
  // disk, a second name would not help.
  if (e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) {
    // The caller reads the reason with GetLastError, so the code is put back as the last step.
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  // For process 4321, "lighting.state" becomes "lighting.state.4321.tmp". The name goes back
  // through the reference, since the caller has to move or delete exactly this file.
  temporary = path.wstring() + L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
  return CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// Each entry allows full access (FA) and is inherited by files and subfolders (OICI): SY is
// SYSTEM, BA is Administrators, and the last is the service's SID.
std::wstring StateFolderSddl(std::wstring_view serviceName) {
  const std::wstring serviceSid = ServiceSidText(serviceName);
  if (serviceSid.empty()) return {};
  // P: nothing inherited from ProgramData, whose ACL lets users create files.
  return L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + serviceSid + L")";
}

std::uint32_t PrepareStateFolder(const std::filesystem::path& folder,
                                 std::wstring_view serviceName) {
  const std::wstring serviceSid = ServiceSidText(serviceName);
  const std::wstring sddl = StateFolderSddl(serviceName);
  if (sddl.empty()) return ERROR_INVALID_SID;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return GetLastError();
  }
  LocalPointer held(descriptor);
  const std::wstring path = folder.wstring();
  // Passing the descriptor at creation means the folder never exists with permissions inherited
  // from its parent.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  if (CreateDirectoryW(path.c_str(), &attributes)) return 0;
  if (const DWORD e = GetLastError(); e != ERROR_ALREADY_EXISTS) return e;

  // This must come before the DACL is set: an owner can change the DACL back at will, so rewriting
  // it on someone else's folder would achieve nothing lasting.
  if (const DWORD e = CheckExistingFolder(path, serviceSid); e != 0) return e;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  // dacl points into the descriptor owned by held; it is not freed separately.
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) return GetLastError();
  // SetNamedSecurityInfoW takes a non-const name, hence the copy.
  std::wstring target = path;
  // The PROTECTED flag is needed beside the DACL itself to stop the parent's entries from being
  // inherited.
  return SetNamedSecurityInfoW(target.data(), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, dacl, nullptr);
}

std::filesystem::path DefaultStateDirectory() {
  if (const wchar_t* own = _wgetenv(L"HALCY_STATE_DIR"); own != nullptr && *own != L'\0') {
    return own;
  }
  const std::filesystem::path folder = ProgramDataFolder() / L"Halcy";
  // A folder that is not safely the service's keeps no state: better no
  // remembered lighting than lighting a user can plant.
  if (PrepareStateFolder(folder, kStateService) != 0) return {};
  return folder;
}

// Finds no problem with any folder; on this platform the owner and DACL are handled in
// PrepareStateFolder.
std::string StateDirectoryProblem(const std::filesystem::path&) { return {}; }

StateFileContents ReadStateFile(const std::filesystem::path& path, std::size_t maxSize) {
  StateFileContents contents;
  // Sharing only for reading means that the open fails while another handle has the file open for
  // writing; that is reported as Unusable, not Missing.
  HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return contents;
    contents.outcome = StateFileContents::Outcome::Unusable;
    contents.reason = "cannot be opened, error " + std::to_string(error);
    return contents;
  }
  contents.outcome = StateFileContents::Outcome::Unusable;
  LARGE_INTEGER size{};
  // The type is checked first because a name can also open a pipe or a console, which have no
  // meaningful size.
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size) || size.QuadPart < 0 ||
      static_cast<unsigned long long>(size.QuadPart) > maxSize) {
    contents.reason = "not a file on disk of at most " + std::to_string(maxSize) + " bytes";
    CloseHandle(file);
    return contents;
  }
  std::string text(static_cast<std::size_t>(size.QuadPart), '\0');
  DWORD got = 0;
  // An empty file skips ReadFile and counts as read, with got still 0. The size must fit a DWORD;
  // kMaxStateFileSize, 67108864 bytes, does.
  const BOOL read =
      text.empty() || ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &got, nullptr);
  CloseHandle(file);
  if (!read) {
    contents.reason = "cannot be read";
    return contents;
  }
  text.resize(got);
  contents.outcome = StateFileContents::Outcome::Read;
  contents.text = std::move(text);
  return contents;
}

std::uint32_t WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  std::wstring temporary;
  HANDLE file = CreateTemporary(path, temporary);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD written = 0;
  // The chain stops at the first failure, so the flush runs only after every byte was written.
  const BOOL wrote =
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
      written == bytes.size() && FlushFileBuffers(file);
  // Taken before CloseHandle and DeleteFileW can change the last error.
  const DWORD e = wrote ? 0 : GetLastError();
  CloseHandle(file);
  if (!wrote) {
    DeleteFileW(temporary.c_str());
    // A short write can fail the test without setting an error, and returning 0 would report
    // success.
    return e != 0 ? e : ERROR_WRITE_FAULT;
  }
  // The handle has to be closed by now, as it was opened without sharing and would block the move.
  // Write-through makes the call wait until the move is on disk.
  if (!MoveFileExW(temporary.c_str(), path.wstring().c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD moveError = GetLastError();
    DeleteFileW(temporary.c_str());
    return moveError;
  }
  return 0;
}

}  // namespace halcy
