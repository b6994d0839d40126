#pragma once
// The SDK server's sessions, without sockets: bytes in from each client,
// replies and pushes out through a sink. The socket loop (net_poller.h)
// feeds it; tests feed it directly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>

#include "keyboard_hub.h"
#include "sdk_protocol.h"

namespace halcy::openrgb {

using ClientId = std::uint64_t;

class PacketSink {
 public:
  virtual ~PacketSink() = default;
  // Queues bytes for the client; false when its queue is over its limit
  // (a client that does not read), and the server then closes it.
  virtual bool Send(ClientId client, std::span<const std::uint8_t> bytes) = 0;
  virtual void Close(ClientId client) = 0;
};

struct ServerLimits {
  std::size_t maxClients = 16;
  // A client must send a whole first packet this soon after connecting, and
  // finish any packet it has begun this soon.
  std::chrono::milliseconds packetWithin{10000};
};

// Runs on the socket loop's thread only.
class SdkServer {
 public:
  using Clock = std::chrono::steady_clock;
  using Log = std::function<void(const std::string&)>;

  SdkServer(KeyboardHub& hub, PacketSink& sink, Log log, ServerLimits limits = {});

  // False when the client is one too many; the caller then closes it.
  bool OnAccepted(ClientId client, const std::string& peer, Clock::time_point now);
  void OnData(ClientId client, std::span<const std::uint8_t> bytes, Clock::time_point now);
  void OnClosed(ClientId client);
  // Closes clients past their deadlines and tells every client when the
  // keyboard list has changed.
  void Tick(Clock::time_point now);

  std::size_t ClientCount() const { return sessions_.size(); }
  std::uint32_t NegotiatedVersion(ClientId client) const;

 private:
  struct Session {
    std::string peer;
    std::string name;
    PacketReader reader;
    std::uint32_t version = 0;
    bool sentPacket = false;
    Clock::time_point waitingSince{};
  };

  void Handle(ClientId client, Session& session, const Packet& packet);
  void Reply(ClientId client, std::uint32_t deviceIndex, std::uint32_t id, const Bytes& data);
  void CloseClient(ClientId client, const std::string& why);

  KeyboardHub& hub_;
  PacketSink& sink_;
  Log log_;
  ServerLimits limits_;
  std::map<ClientId, Session> sessions_;
  std::uint64_t generation_;
  bool refusing_ = false;
  // Closing a client while its packets are handled is put off until the
  // handling is done.
  std::vector<std::pair<ClientId, std::string>> toClose_;
};

}  // namespace halcy::openrgb
