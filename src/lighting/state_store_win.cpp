#include <windows.h>

#include <cstdlib>
#include <string>

#include "lighting/state_store.h"

namespace halcy {

std::filesystem::path DefaultStateDirectory() {
  if (const wchar_t* own = _wgetenv(L"HALCY_STATE_DIR"); own != nullptr && *own != L'\0') {
    return own;
  }
  const wchar_t* data = _wgetenv(L"ProgramData");
  return std::filesystem::path(data != nullptr && *data != L'\0' ? data : L"C:\\ProgramData") /
         L"Halcy";
}

std::string StateDirectoryProblem(const std::filesystem::path&) { return {}; }

StateFileContents ReadStateFile(const std::filesystem::path& path, std::size_t maxSize) {
  StateFileContents contents;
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
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size) || size.QuadPart < 0 ||
      static_cast<unsigned long long>(size.QuadPart) > maxSize) {
    contents.reason = "not a file on disk of at most " + std::to_string(maxSize) + " bytes";
    CloseHandle(file);
    return contents;
  }
  std::string text(static_cast<std::size_t>(size.QuadPart), '\0');
  DWORD got = 0;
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
  const std::wstring temporary = path.wstring() + L".tmp";
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD written = 0;
  const BOOL wrote =
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
      written == bytes.size() && FlushFileBuffers(file);
  const DWORD e = wrote ? 0 : GetLastError();
  CloseHandle(file);
  if (!wrote) {
    DeleteFileW(temporary.c_str());
    return e != 0 ? e : ERROR_WRITE_FAULT;
  }
  if (!MoveFileExW(temporary.c_str(), path.wstring().c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD moveError = GetLastError();
    DeleteFileW(temporary.c_str());
    return moveError;
  }
  return 0;
}

}  // namespace halcy
