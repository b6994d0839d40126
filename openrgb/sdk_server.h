#pragma once
// The SDK server's sessions, without sockets: bytes in from each client,
// replies and pushes out through a sink. The socket loop (net_poller.h)
// feeds it; tests feed it directly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "keyboard_hub.h"
#include "profile_store.h"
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
  // With every slot taken, a client that connects waits (up to maxWaiting of
  // them; more are closed at once). While one waits, the served client idle
  // longest gives up its slot once it has sent nothing for idleBound: a
  // client that talks every few seconds keeps its place.
  std::size_t maxWaiting = 16;
  std::chrono::milliseconds idleBound{10000};
};

// Runs on the socket loop's thread only.
class SdkServer {
 public:
  using Clock = std::chrono::steady_clock;
  using Log = std::function<void(const std::string&)>;

  // `profiles`, when given, serves the profile packets; it must outlive the
  // server.
  SdkServer(KeyboardHub& hub, PacketSink& sink, Log log, ServerLimits limits = {},
            ProfileStore* profiles = nullptr);

  // False when the client is one too many even to wait; the caller then
  // closes it.
  bool OnAccepted(ClientId client, const std::string& peer, Clock::time_point now);
  void OnData(ClientId client, std::span<const std::uint8_t> bytes, Clock::time_point now);
  void OnClosed(ClientId client);
  // Closes clients past their deadlines and tells every client when the
  // keyboard list has changed.
  void Tick(Clock::time_point now);

  // Clients served, and those waiting for a slot.
  std::size_t ClientCount() const { return sessions_.size() - waiting_; }
  std::size_t WaitingCount() const { return waiting_; }
  std::uint32_t NegotiatedVersion(ClientId client) const;
  // How long the socket loop may sleep before Tick has something to do;
  // null: not until a client does something.
  std::optional<Clock::duration> NextDeadline(Clock::time_point now) const;

 private:
  struct Session {
    std::string peer;
    std::string name;
    PacketReader reader;
    std::uint32_t version = 0;
    bool sentPacket = false;
    bool waiting = false;  // for a slot; its bytes are kept, not handled
    Clock::time_point waitingSince{};
    Clock::time_point lastHeard{};  // the last whole packet, or the slot given
  };

  void Handle(ClientId client, Session& session, const Packet& packet);
  void Reply(ClientId client, std::uint32_t deviceIndex, std::uint32_t id, const Bytes& data);
  void HandleProfile(ClientId client, const Packet& packet);
  void CloseClient(ClientId client, const std::string& why);
  void HandleHeld(ClientId client, Session& session, Clock::time_point now, bool wasPartial);
  // Gives waiting clients the slots that are free or that idle clients give up.
  void AdmitWaiting(Clock::time_point now);

  KeyboardHub& hub_;
  PacketSink& sink_;
  Log log_;
  ServerLimits limits_;
  ProfileStore* profiles_;
  std::map<ClientId, Session> sessions_;
  std::size_t waiting_ = 0;
  std::uint64_t generation_;
  bool refusing_ = false;
  // Closing a client while its packets are handled is put off until the
  // handling is done.
  std::vector<std::pair<ClientId, std::string>> toClose_;
};

}  // namespace halcy::openrgb
