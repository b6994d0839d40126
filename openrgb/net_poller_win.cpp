// The TCP seam on Windows: non-blocking Winsock sockets and WSAPoll.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <map>

#include "net_poller.h"

namespace halcy::openrgb {
namespace {

// Turns a Windows error code into "what: text". With ALLOCATE_BUFFER the system stores a new
// buffer's address through text, so it must be freed with LocalFree after copying. A code without
// a message leaves text null and the number is shown instead. System messages end in a line break,
// which is stripped so the result fits in one log line.
std::string ErrorText(const std::string& what, int code) {
  char* text = nullptr;
  FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string message = what + ": " + (text ? text : "error " + std::to_string(code));
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

std::string PeerText(const sockaddr_in& peer) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, const_cast<in_addr*>(&peer.sin_addr), text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

void NonBlocking(SOCKET socket) {
  u_long on = 1;
  ioctlsocket(socket, FIONBIO, &on);
}

// Polls one listener and a map of clients. Send and Close work on the map by id, while Poll
// reports what happened as events. CanWake and Wake stay as NetPoller defines them.
class WinPoller : public NetPoller {
 public:
  WinPoller() {
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinPoller() override {
    // Sockets are closed before WSACleanup, which ends Winsock use and must pair with a successful
    // WSAStartup.
    for (auto& [id, client] : clients_) closesocket(client.socket);
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
    if (started_) WSACleanup();
  }

  bool Listen(const ListenAddress& address, std::string& error) override {
    if (!started_) {
      error = "Winsock could not be started";
      return false;
    }
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener_ == INVALID_SOCKET) return Fail("socket", error);
    // Without this a second program could take the same port.
    BOOL exclusive = TRUE;
    setsockopt(listener_, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(address.port);
    std::memcpy(&local.sin_addr, address.ip.data(), 4);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      return Fail("bind " + address.Text(), error);
    }
    if (listen(listener_, 16) != 0) return Fail("listen " + address.Text(), error);
    NonBlocking(listener_);
    int length = sizeof local;
    // Asks for the address really bound: with port 0 the system picks a free port, and LocalPort
    // must report that one.
    getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    return true;
  }

  std::uint16_t LocalPort() const override { return port_; }

  std::vector<Event> Poll(std::chrono::milliseconds timeout) override {
    std::vector<WSAPOLLFD> fds;
    std::vector<ClientId> ids;
    // The listener takes slot 0, so the client in fds[i] has its id in ids[i - 1].
    fds.push_back({listener_, POLLRDNORM, 0});
    for (auto& [id, client] : clients_) {
      // Writability is asked for only while bytes are queued. An idle socket is nearly always
      // writable, so asking regardless would make WSAPoll return at once and the loop spin.
      const short events = static_cast<short>(POLLRDNORM | (client.out.empty() ? 0 : POLLWRNORM));
      fds.push_back({client.socket, events, 0});
      ids.push_back(id);
    }
    std::vector<Event> events;
    if (WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), static_cast<INT>(timeout.count())) <=
        0) {
      return events;
    }
    // Clients accepted here have no slot in fds yet; their first data is looked for in the next
    // Poll.
    if (fds[0].revents & POLLRDNORM) Accept(events);
    for (std::size_t i = 1; i < fds.size(); ++i) {
      auto found = clients_.find(ids[i - 1]);
      if (found == clients_.end()) continue;
      if ((fds[i].revents & POLLWRNORM) && !Flush(found->second)) {
        Drop(found, events);
        // Drop erased the map entry, so found must not be used again.
        continue;
      }
      if (fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR)) Read(found, events);
    }
    return events;
  }

  // Queues the bytes and sends what the socket takes now. False means the queue limit would be
  // passed, and then nothing is queued, so no block is cut in the middle. An unknown client counts
  // as success.
  bool Send(ClientId client, std::span<const std::uint8_t> bytes) override {
    auto found = clients_.find(client);
    if (found == clients_.end()) return true;
    Client& peer = found->second;
    if (peer.out.size() + bytes.size() > kMaxQueuedBytes) return false;
    peer.out.insert(peer.out.end(), bytes.begin(), bytes.end());
    // The result is not needed: after a hard error the bytes stay queued, so the next Poll watches
    // the socket for writing and drops the client there.
    Flush(peer);
    return true;
  }

  void Close(ClientId client) override {
    auto found = clients_.find(client);
    if (found == clients_.end()) return;
    // A last try for queued bytes; what the socket does not take now is discarded. Unlike Drop,
    // this gives no Closed event, since the caller already knows.
    Flush(found->second);
    closesocket(found->second.socket);
    clients_.erase(found);
  }

 private:
  struct Client {
    SOCKET socket = INVALID_SOCKET;
    Bytes out;
  };

  static bool Fail(const std::string& what, std::string& error) {
    error = ErrorText(what, WSAGetLastError());
    return false;
  }

  void Accept(std::vector<Event>& events) {
    for (;;) {
      sockaddr_in peer{};
      int length = sizeof peer;
      SOCKET socket = accept(listener_, reinterpret_cast<sockaddr*>(&peer), &length);
      // The listener does not block, so this ends the loop once no connection is pending.
      if (socket == INVALID_SOCKET) return;
      NonBlocking(socket);
      BOOL one = TRUE;
      setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      // Ids count up rather than reuse the socket handle, which Windows may hand out again after a
      // close.
      const ClientId id = nextId_++;
      clients_[id].socket = socket;
      events.push_back({Event::Kind::Accepted, id, {}, PeerText(peer)});
    }
  }

  static bool Flush(Client& client) {
    while (!client.out.empty()) {
      const int written = send(client.socket, reinterpret_cast<const char*>(client.out.data()),
                               static_cast<int>(client.out.size()), 0);
      // A full send buffer is no failure: the rest stays queued for a later Poll. With 5000 bytes
      // queued and 3000 taken, 2000 remain at the front.
      if (written == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK;
      client.out.erase(client.out.begin(), client.out.begin() + written);
    }
    return true;
  }

  void Read(std::map<ClientId, Client>::iterator found, std::vector<Event>& events) {
    char buffer[16384];
    // One buffer per client and Poll, so a busy client cannot hold up the others. What is left
    // makes the next WSAPoll report the socket again. Zero bytes means the peer closed its side.
    const int got = recv(found->second.socket, buffer, sizeof buffer, 0);
    if (got > 0) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer);
      events.push_back({Event::Kind::Data, found->first, Bytes(bytes, bytes + got), {}});
    } else if (got == 0 || WSAGetLastError() != WSAEWOULDBLOCK) {
      Drop(found, events);
    }
  }

  void Drop(std::map<ClientId, Client>::iterator found, std::vector<Event>& events) {
    // The event is made first because it needs the id, which goes away with the map entry.
    events.push_back({Event::Kind::Closed, found->first, {}, {}});
    closesocket(found->second.socket);
    clients_.erase(found);
  }

  bool started_ = false;
  SOCKET listener_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  ClientId nextId_ = 1;
  std::map<ClientId, Client> clients_;
};

}  // namespace

std::unique_ptr<NetPoller> NetPoller::Create() { return std::make_unique<WinPoller>(); }

}  // namespace halcy::openrgb
