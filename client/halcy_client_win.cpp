#include <windows.h>

#include <cstdio>
#include <utility>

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

std::string Describe(const std::string& what, DWORD error) {
  char text[64];
  std::snprintf(text, sizeof text, " failed w/err 0x%08lx", static_cast<unsigned long>(error));
  return what + text;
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
    HANDLE pipe = CreateFileW(
        name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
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

bool Connection::SendWithFile(std::span<const std::uint8_t> request, const LocalFile&) {
  // A pipe carries no handles; the service opens the path in the request
  // while impersonating this client.
  return Send(request);
}

void LocalFile::Close() {
  if (fd_ >= 0) CloseHandle(AsHandle(fd_));
  fd_ = -1;
}

bool LocalFile::Open(const std::string& path, std::string& error) {
  Close();
  const std::wstring name = Widen(path);
  if (name.empty()) {
    error = "file cannot be opened (the name is empty or not UTF-8)";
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
  HANDLE file = AsHandle(fd_);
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
    if (text.size() > kMaxSize) {
      error = "larger than 4 MiB";
      return false;
    }
  }
  SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
  return true;
}

}  // namespace halcy::client
