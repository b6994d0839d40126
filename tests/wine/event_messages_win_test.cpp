// The message table compiled into the service program, read as the Event
// Viewer reads it: each event id's text, filled with the entry's two
// insertion strings, is the entry's own text.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "service/event_log.h"

namespace halcy {
namespace {

// The build's path of the program; a Unix path is reached through Wine's Z:.
std::wstring ProgramPath() {
  std::string path = HALCY_SERVICE_EXE;
  if (!path.empty() && path[0] == '/') {
    for (char& c : path) c = c == '/' ? '\\' : c;
    path = "Z:" + path;
  }
  return std::wstring(path.begin(), path.end());
}

std::wstring Description(HMODULE module, DWORD id, const wchar_t* name, const wchar_t* text) {
  const DWORD_PTR strings[] = {reinterpret_cast<DWORD_PTR>(name),
                               reinterpret_cast<DWORD_PTR>(text)};
  wchar_t* message = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      module, id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPWSTR>(&message),
      0, reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(strings)));
  if (length == 0)
    return L"(no message " + std::to_wstring(id) + L": error " + std::to_wstring(GetLastError()) +
           L")";
  std::wstring result(message, length);
  LocalFree(message);
  return result;
}

TEST(EventMessagesTest, EveryEventIdShowsTheEntrysText) {
  HMODULE module = LoadLibraryExW(ProgramPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr) << "error " << GetLastError();
  struct Case {
    EventId id;
    const wchar_t* text;
  };
  const Case cases[] = {
      {EventServiceStarting, L"HCWindowsService in OnStart"},
      {EventServiceStopping, L"HCWindowsService in OnStop"},
      {EventSequenceFailed, L"Service Start failed w/err 0x00000005"},
      {EventSequenceError, L"Service failed to stop."},
      {EventPartFailed, L"Pipe server: CreateNamedPipe failed w/err 0x000000b7 on \\\\.\\pipe\\x"},
      {EventPartEnded, L"The pipe server has ended: the service stops with an error"},
      {EventPowerResumed, L"The system has resumed: the keyboards' lighting is put back"},
  };
  for (const Case& c : cases) {
    // 100% and %1 in a text stay as they are: only the table's own %2 is filled.
    EXPECT_EQ(Description(module, c.id, L"halcy_tovi-service", c.text),
              std::wstring(c.text) + L"\r\n")
        << "event id " << c.id;
  }
  EXPECT_EQ(Description(module, EventServiceStarting, L"halcy_tovi-service", L"100% at %1"),
            L"100% at %1\r\n");
  FreeLibrary(module);
}

}  // namespace
}  // namespace halcy
