#pragma once
// The TCP side of the server: one listening socket and its clients, polled
// from one thread. One implementation per platform beside this header
// (net_poller_linux.cpp, net_poller_win.cpp); they turn socket calls into
// events and keep each client's unsent bytes, nothing more.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk_server.h"

namespace halcy::openrgb {

struct ListenAddress {
  std::array<std::uint8_t, 4> ip{127, 0, 0, 1};
  std::uint16_t port = 6742;
  bool IsLoopback() const { return ip[0] == 127; }
  std::string Text() const;
};

// "ADDR:PORT" with a dotted IPv4 address (or "localhost"), port 0 to 65535
// (0: any free port); null when the text is not that.
std::optional<ListenAddress> ParseListenAddress(const std::string& text);

// A client's queue of unsent bytes may grow to this before the client is
// taken for one that does not read.
inline constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;

class NetPoller : public PacketSink {
 public:
  struct Event {
    enum class Kind { Accepted, Data, Closed };
    Kind kind = Kind::Data;
    ClientId client = 0;
    Bytes bytes;       // Data
    std::string peer;  // Accepted: "ADDR:PORT"
  };

  static std::unique_ptr<NetPoller> Create();

  // Binds and listens; false with the system's error text.
  virtual bool Listen(const ListenAddress& address, std::string& error) = 0;
  // The port bound (the one chosen when 0 was asked for).
  virtual std::uint16_t LocalPort() const = 0;
  // Waits up to `timeout` for something to happen. Closed is reported for
  // clients that went away, not for those closed with Close.
  virtual std::vector<Event> Poll(std::chrono::milliseconds timeout) = 0;
  // Any thread: ends a Poll under way early (with no events), where the
  // platform's poller can be woken; CanWake says whether it can.
  virtual void Wake() {}
  virtual bool CanWake() const { return false; }
};

}  // namespace halcy::openrgb
