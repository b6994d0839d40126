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
