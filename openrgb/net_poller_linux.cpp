// The TCP seam on Linux: non-blocking sockets and poll(2).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "net_poller.h"

namespace halcy::openrgb {
namespace {

std::string PeerText(const sockaddr_in& peer) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

// Poll gathers events while Send and Close act on the same client map. That map has no lock, so
// these calls belong on one thread; Wake touches only the eventfd and may come from another.
class LinuxPoller : public NetPoller {
 public:
  // If eventfd fails the descriptor is -1: CanWake then says no, and poll skips negative
  // descriptors.
  LinuxPoller() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~LinuxPoller() override {
    for (auto& [id, client] : clients_) ::close(client.fd);
    if (listener_ >= 0) ::close(listener_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  void Wake() override {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
  bool CanWake() const override { return wakeFd_ >= 0; }

  bool Listen(const ListenAddress& address, std::string& error) override {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return Fail("socket", error);
    // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(address.port);
    // The ip bytes already stand in network order, so unlike the port they need no swap.
    std::memcpy(&local.sin_addr, address.ip.data(), 4);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      return Fail("bind " + address.Text(), error);
    }
    if (::listen(listener_, 16) != 0) return Fail("listen " + address.Text(), error);
    // Reads the address back because port 0 lets the system choose one.
    socklen_t length = sizeof local;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    return true;
  }

  std::uint16_t LocalPort() const override { return port_; }

  std::vector<Event> Poll(std::chrono::milliseconds timeout) override {
    std::vector<pollfd> fds;
    std::vector<ClientId> ids;
    // Slots 0 and 1 are the listener and the wake descriptor; clients follow, so fds[i] belongs to
    // ids[i - 2].
    fds.push_back({listener_, POLLIN, 0});
    fds.push_back({wakeFd_, POLLIN, 0});
    for (auto& [id, client] : clients_) {
      // POLLOUT is asked for only with bytes queued, as an idle socket is nearly always writable
      // and would end every wait at once.
      const short events = static_cast<short>(POLLIN | (client.out.empty() ? 0 : POLLOUT));
      fds.push_back({client.fd, events, 0});
      ids.push_back(id);
    }
    std::vector<Event> events;
    // A timeout and an interrupted or failed wait all give an empty list.
    if (::poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) <= 0) return events;
    // Clients accepted here are not in fds yet, so their first data is read by a later Poll.
    if (fds[0].revents & POLLIN) Accept(events);
    if (fds[1].revents & POLLIN) {
      // Reading resets the counter, however many wakes it gathered; left unread, it would end
      // every following wait at once.
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      const ClientId id = ids[i - 2];
      auto found = clients_.find(id);
      if (found == clients_.end()) continue;
      if ((fds[i].revents & POLLOUT) && !Flush(found->second)) {
        // Drop erases the map entry, so the iterator must not reach Read afterwards.
        Drop(found, events);
        continue;
      }
      // Hang-ups and errors go through Read too: recv hands out data still waiting before it
      // reports the end.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) Read(found, events);
    }
    return events;
  }

  bool Send(ClientId client, std::span<const std::uint8_t> bytes) override {
    auto found = clients_.find(client);
    // An unknown client counts as success, so false means only that the queue limit would be
    // passed.
    if (found == clients_.end()) return true;
    Client& peer = found->second;
    // Refuses the bytes whole, leaving the queue as it was and the client connected; filling the
    // limit exactly is allowed.
    if (peer.out.size() + bytes.size() > kMaxQueuedBytes) return false;
    peer.out.insert(peer.out.end(), bytes.begin(), bytes.end());
    // Written now as far as the socket takes it; poll writes the rest, and
    // sees a broken connection.
    Flush(peer);
    return true;
  }

  void Close(ClientId client) override {
    auto found = clients_.find(client);
    if (found == clients_.end()) return;
    // One last try without waiting: bytes the socket does not take now are lost.
    Flush(found->second);
    ::close(found->second.fd);
    clients_.erase(found);
  }

 private:
  struct Client {
    int fd = -1;
    Bytes out;
  };

  static bool Fail(const std::string& what, std::string& error) {
    error = what + ": " + std::strerror(errno);
    return false;
  }

  void Accept(std::vector<Event>& events) {
    // Takes every waiting connection; the listener does not block, so accept4 fails once none is
    // left.
    for (;;) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      // Sends small packets at once instead of holding them back to be merged.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const ClientId id = nextId_++;
      clients_[id].fd = fd;
      events.push_back({Event::Kind::Accepted, id, {}, PeerText(peer)});
    }
  }

  // False when the connection is broken.
  static bool Flush(Client& client) {
    while (!client.out.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the process.
      const ssize_t written = ::send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL);
      // A full socket or an interrupted call is not a break; the unsent bytes stay queued for the
      // next POLLOUT.
      if (written < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      client.out.erase(client.out.begin(), client.out.begin() + written);
    }
    return true;
  }

  void Read(std::map<ClientId, Client>::iterator found, std::vector<Event>& events) {
    // One read per client and Poll, so a busy client cannot hold up the others; whatever is left
    // makes the next poll return at once.
    std::uint8_t buffer[16384];
    const ssize_t got = ::recv(found->second.fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      events.push_back({Event::Kind::Data, found->first, Bytes(buffer, buffer + got), {}});
    } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      Drop(found, events);
    }
  }

  void Drop(std::map<ClientId, Client>::iterator found, std::vector<Event>& events) {
    // The id is copied into the event before the erase makes the iterator invalid.
    events.push_back({Event::Kind::Closed, found->first, {}, {}});
    ::close(found->second.fd);
    clients_.erase(found);
  }

  int listener_ = -1;
  int wakeFd_ = -1;
  std::uint16_t port_ = 0;
  // Ids count up and are not reused, unlike descriptors, so a late Send cannot reach a newer
  // client.
  ClientId nextId_ = 1;
  std::map<ClientId, Client> clients_;
};

}  // namespace

std::unique_ptr<NetPoller> NetPoller::Create() { return std::make_unique<LinuxPoller>(); }

}  // namespace halcy::openrgb
