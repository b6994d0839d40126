#pragma once
// The client side of the service's socket: connect, send one request, read
// one reply. The typed API (halcy/client.h) and the tests talk to the
// service through this.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "wire/wire_format.h"

namespace halcy::client {

enum class ErrorKind {
  None,
  NotRunning,    // no socket, or nobody listening on it
  AccessDenied,  // the socket's mode and group keep this user out
  Timeout,       // no reply in the time allowed
  Closed,        // the service closed the connection
  Io,            // anything else on the way
  // Kinds the typed API adds once a reply came, or before anything is sent:
  BadReply,      // a reply that makes no sense for the request
  Refused,       // the service or the keyboard refused; the status byte says how
  NotSupported,  // the keyboard's model has no such command; nothing was sent
  BadFile,       // the firmware file failed the local check; nothing was sent
  BadArgument,   // an argument out of range; nothing was sent
};

struct ClientError {
  ErrorKind kind = ErrorKind::None;
  std::string text;
};

// A local file opened for reading with this user's rights, without blocking,
// and only when it is a regular file of at most kMaxSize bytes. Move-only;
// the destructor closes it.
class LocalFile {
 public:
  static constexpr std::uint64_t kMaxSize = kMaxFirmwareFileSize;

  LocalFile() = default;
  ~LocalFile();
  LocalFile(LocalFile&& other) noexcept;
  LocalFile& operator=(LocalFile&& other) noexcept;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  // False, with a readable reason in `error`, when the file cannot be opened
  // or is not a regular file of bounded size.
  bool Open(const std::string& path, std::string& error);
  // The whole content; the file position is back at the start afterwards, so
  // whoever reads the file next reads all of it.
  bool ReadAll(std::string& text, std::string& error);
  bool IsOpen() const { return fd_ >= 0; }
  // The descriptor (Linux) or the handle as an int (Windows); -1 when closed.
  int Fd() const { return fd_; }
  void Close();

 private:
  int fd_ = -1;
};

// The full path of `path` as a firmware request carries it. Linux: the
// canonical path. Windows: the full path in the ANSI code page, as Windows
// programs' narrow strings are; a character the code page cannot hold
// becomes '?' there, which does no harm: the file's bytes travel with the
// request. Empty, with a reason in `error`, when it cannot be resolved.
std::string FirmwareRequestPath(const std::string& path, std::string& error);

// One connection to the service. Not thread-safe; one request at a time.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Takes over a connected socket (pipe handle on Windows), for tests and for
  // applications that connect by their own means.
  static Connection Adopt(int fd);

  // Waits at most `timeout` for the connection to be taken.
  bool Connect(const std::string& endpoint,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // One request in one write.
  bool Send(std::span<const std::uint8_t> request);
  // One request together with an open file, so that the service reads the
  // file with this user's rights. Linux: the descriptor travels with the
  // request record (one SCM_RIGHTS descriptor). Windows: the file's bytes go
  // ahead of the request in parts (command 0xF1), each answered.
  bool SendWithFile(std::span<const std::uint8_t> request, const LocalFile& file);
  // One reply. `tick`, when given, is called about every `tickEvery` while
  // the reply is awaited, with the time waited so far.
  using Tick = std::function<void(std::chrono::milliseconds waited)>;
  bool Receive(std::vector<std::uint8_t>& reply, std::chrono::milliseconds timeout,
               const Tick& tick = {},
               std::chrono::milliseconds tickEvery = std::chrono::seconds(1));
  // Send, then Receive.
  bool Exchange(std::span<const std::uint8_t> request, std::vector<std::uint8_t>& reply,
                std::chrono::milliseconds timeout, const Tick& tick = {});
  void Close();
  // Any thread: ends a Receive under way on this connection (Linux: Closed).
  // The connection is of no further use; Close it afterwards.
  void Interrupt();

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  const ClientError& Error() const { return error_; }

 private:
  bool Fail(ErrorKind kind, std::string text);

  int fd_ = -1;
  std::string endpoint_;
  ClientError error_;
};

}  // namespace halcy::client
