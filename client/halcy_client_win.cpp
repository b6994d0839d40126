#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "halcy_client.h"
#include "wire/wide_text.h"

namespace halcy::client {
namespace {

// One more than a reply may be, so that an over-long one is noticed.
constexpr DWORD kReceiveSize = 1025;

// Kernel handles have 32 significant bits, so the connection keeps its pipe
// handle in the int the header gives it.
HANDLE AsHandle(int fd) { return LongToHandle(fd); }
int AsFd(HANDLE handle) { return HandleToLong(handle); }

// A narrow path as this library takes it: UTF-8 when it is valid UTF-8,
// else the ANSI code page, as Windows programs' narrow strings are (ASCII is
// both). Empty when it is neither.
std::wstring WidenPath(const std::string& text) {
  if (text.empty()) return {};
  for (const UINT codePage : {UINT{CP_UTF8}, UINT{CP_ACP}}) {
    const int n = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(),
                                      static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) continue;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), n);
    return wide;
  }
  return {};
}

// The most a firmware part carries: a whole request area.
constexpr std::size_t kFirmwarePartSize = kMessageAreaSize - kHeaderSize;
constexpr auto kFirmwarePartTimeout = std::chrono::seconds(10);

std::string Describe(const std::string& what, DWORD error) {
  char text[64];
  std::snprintf(text, sizeof text, " failed w/err 0x%08lx", static_cast<unsigned long>(error));
  return what + text;
}

// The whole file from its start; the position is back at the start after.
bool ReadWholeFile(HANDLE file, std::string& text, std::string& error) {
  text.clear();
  LARGE_INTEGER start{};
  SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      error = Describe("file cannot be read (ReadFile", GetLastError()) + ")";
      return false;
    }
    if (got == 0) break;
    text.append(buffer, got);
    if (text.size() > LocalFile::kMaxSize) {
      error = "larger than 4 MiB";
      return false;
    }
  }
  SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
  return true;
}

bool IsClosedError(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
}

// Runs one overlapped operation on the pipe and waits for it, at most
// `timeout`. Returns 0 on success, WAIT_TIMEOUT when the time ran out and
// the operation was cancelled with nothing done, else the system's error.
template <class Start>
DWORD RunOverlapped(HANDLE pipe, DWORD& bytes, DWORD timeout, Start start) {
  bytes = 0;
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!overlapped.hEvent) return GetLastError();
  DWORD error = 0;
  bool timedOut = false;
  if (!start(&overlapped)) {
    error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      error = 0;
      timedOut = WaitForSingleObject(overlapped.hEvent, timeout) == WAIT_TIMEOUT;
      // A completion that races the cancel still counts: nothing is lost.
      if (timedOut) CancelIoEx(pipe, &overlapped);
    }
  }
  if (error == 0 && !GetOverlappedResult(pipe, &overlapped, &bytes, TRUE)) {
    error = GetLastError();
    if (timedOut && error == ERROR_OPERATION_ABORTED) error = WAIT_TIMEOUT;
  }
  CloseHandle(overlapped.hEvent);
  return error;
}

}  // namespace

void Connection::Close() {
  if (fd_ >= 0) CloseHandle(AsHandle(fd_));
  fd_ = -1;
}

void Connection::Interrupt() {
  if (fd_ >= 0) CancelIoEx(AsHandle(fd_), nullptr);
}

bool Connection::Connect(const std::string& endpoint, std::chrono::milliseconds timeout) {
  Close();
  endpoint_ = endpoint;
  error_ = {};
  const std::wstring name = Widen(endpoint);
  if (name.empty()) return Fail(ErrorKind::Io, "pipe name is empty or not UTF-8: " + endpoint);
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout.count());
  for (;;) {
    // Identification only: whoever holds the other end cannot act as us.
    // Exactly the rights the pipe grants users; more is refused to them.
    HANDLE pipe = CreateFileW(
        name.c_str(), kPipeClientAccess, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      fd_ = AsFd(pipe);
      return true;
    }
    const DWORD error = GetLastError();
    switch (error) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        return Fail(ErrorKind::NotRunning, "the service is not running (no pipe " + endpoint + ")");
      case ERROR_ACCESS_DENIED:
        return Fail(ErrorKind::AccessDenied,
                    "no access to " + endpoint + ": the pipe admits local interactive users");
      case ERROR_PIPE_BUSY: {
        // All four instances are taken: wait for one to be freed, within
        // what is left of the time allowed.
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
          return Fail(ErrorKind::Timeout,
                      "the service is busy with other clients (" + endpoint + ")");
        }
        const DWORD wait = static_cast<DWORD>(deadline - now);
        if (!WaitNamedPipeW(name.c_str(), wait == 0 ? 1 : wait) &&
            GetLastError() == ERROR_FILE_NOT_FOUND) {
          return Fail(ErrorKind::NotRunning,
                      "the service is not running (no pipe " + endpoint + ")");
        }
        continue;
      }
      default:
        return Fail(ErrorKind::Io, Describe("CreateFile " + endpoint, error));
    }
  }
}

bool Connection::Send(std::span<const std::uint8_t> request) {
  if (fd_ < 0) return Fail(ErrorKind::Closed, "not connected");
  HANDLE pipe = AsHandle(fd_);
  DWORD written = 0;
  const DWORD error = RunOverlapped(pipe, written, INFINITE, [&](OVERLAPPED* overlapped) {
    return WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), nullptr, overlapped);
  });
  if (error == 0 && written == request.size()) return true;
  if (IsClosedError(error)) return Fail(ErrorKind::Closed, "the service closed the connection");
  return Fail(ErrorKind::Io,
              error != 0 ? Describe("WriteFile", error) : "write: request cut short");
}

bool Connection::Receive(std::vector<std::uint8_t>& reply, std::chrono::milliseconds timeout,
                         const Tick& tick, std::chrono::milliseconds tickEvery) {
  reply.clear();
  if (fd_ < 0) return Fail(ErrorKind::Closed, "not connected");
  HANDLE pipe = AsHandle(fd_);
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    const auto waited = std::chrono::milliseconds(GetTickCount64() - start);
    if (waited >= timeout) return Fail(ErrorKind::Timeout, "no reply from the service");
    auto slice = timeout - waited;
    if (tick && slice > tickEvery) slice = tickEvery;

    std::uint8_t buffer[kReceiveSize];
    DWORD got = 0;
    const DWORD error =
        RunOverlapped(pipe, got, static_cast<DWORD>(slice.count()), [&](OVERLAPPED* overlapped) {
          return ReadFile(pipe, buffer, sizeof buffer, nullptr, overlapped);
        });
    if (error == WAIT_TIMEOUT) {
      if (tick) tick(std::chrono::milliseconds(GetTickCount64() - start));
      continue;
    }
    if (IsClosedError(error)) return Fail(ErrorKind::Closed, "the service closed the connection");
    if (error != 0) return Fail(ErrorKind::Io, Describe("ReadFile", error));
    if (got == 0) continue;
    reply.assign(buffer, buffer + got);
    return true;
  }
}

// A pipe carries no handles, and the service cannot open the user's file
// with an identification-level token: the bytes, read here with this user's
// rights, go ahead of the request, each part answered with the count held.
bool Connection::SendWithFile(std::span<const std::uint8_t> request, const LocalFile& file) {
  if (!file.IsOpen()) return Send(request);
  std::string contents, why;
  if (!ReadWholeFile(AsHandle(file.Fd()), contents, why)) return Fail(ErrorKind::BadFile, why);
  std::size_t sent = 0;
  do {
    const std::size_t part = std::min(kFirmwarePartSize, contents.size() - sent);
    std::vector<std::uint8_t> message(kHeaderSize + part, 0);
    WriteLe16(message.data() + 4, Command);
    message[6] = kCommandFirmwarePart;
    std::copy(contents.begin() + static_cast<std::ptrdiff_t>(sent),
              contents.begin() + static_cast<std::ptrdiff_t>(sent + part),
              message.begin() + kHeaderSize);
    sent += part;
    std::vector<std::uint8_t> reply;
    if (!Exchange(message, reply, kFirmwarePartTimeout)) return false;
    if (reply.size() != kHeaderSize + 4 || reply[6] != StatusOk ||
        ReadLe32(reply.data() + kHeaderSize) != sent) {
      return Fail(ErrorKind::Refused, "the service did not take the firmware file (" +
                                          std::to_string(contents.size()) + " bytes)");
    }
  } while (sent < contents.size());
  return Send(request);
}

std::string FirmwareRequestPath(const std::string& path, std::string& error) {
  const std::wstring name = WidenPath(path);
  if (name.empty()) {
    error = "the name is empty or neither UTF-8 nor in the ANSI code page";
    return {};
  }
  const DWORD n = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  std::wstring full(n, L'\0');
  if (n == 0 || GetFullPathNameW(name.c_str(), n, full.data(), nullptr) >= n) {
    error = Describe("GetFullPathName", GetLastError());
    return {};
  }
  full.resize(wcslen(full.c_str()));
  const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, full.data(),
                                       static_cast<int>(full.size()), nullptr, 0, "?", nullptr);
  std::string narrow(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size <= 0 ||
      WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, full.data(), static_cast<int>(full.size()),
                          narrow.data(), size, "?", nullptr) != size) {
    error = Describe("WideCharToMultiByte", GetLastError());
    return {};
  }
  return narrow;
}

void LocalFile::Close() {
  if (fd_ >= 0) CloseHandle(AsHandle(fd_));
  fd_ = -1;
}

bool LocalFile::Open(const std::string& path, std::string& error) {
  Close();
  const std::wstring name = WidenPath(path);
  if (name.empty()) {
    error = "file cannot be opened (the name is empty or neither UTF-8 nor in the ANSI code page)";
    return false;
  }
  HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = Describe("file cannot be opened (CreateFile", GetLastError()) + ")";
    return false;
  }
  LARGE_INTEGER size{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size)) {
    CloseHandle(file);
    error = "not a regular file";
    return false;
  }
  if (static_cast<std::uint64_t>(size.QuadPart) > kMaxSize) {
    CloseHandle(file);
    error = "larger than 4 MiB";
    return false;
  }
  fd_ = AsFd(file);
  return true;
}

bool LocalFile::ReadAll(std::string& text, std::string& error) {
  text.clear();
  if (fd_ < 0) {
    error = "file not open";
    return false;
  }
  return ReadWholeFile(AsHandle(fd_), text, error);
}

}  // namespace halcy::client
