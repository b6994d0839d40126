#pragma once
// The client side of the service's socket: connect, send one request, read
// one reply. halcyctl and the tests talk to the service through this.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace halcy::client {

enum class ErrorKind {
  None,
  NotRunning,    // no socket, or nobody listening on it
  AccessDenied,  // the socket's mode and group keep this user out
  Timeout,       // no reply in the time allowed
  Closed,        // the service closed the connection
  Io,            // anything else
};

struct ClientError {
  ErrorKind kind = ErrorKind::None;
  std::string text;
};

// One connection to the service. Not thread-safe; one request at a time.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waits at most `timeout` for the connection to be taken.
  bool Connect(const std::string& endpoint,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // One request in one write.
  bool Send(std::span<const std::uint8_t> request);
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
