#pragma once
// The benchmark tools' side of the service's socket: one connection, one
// request and its reply at a time.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace halcy::bench {

using Bytes = std::vector<std::uint8_t>;

// A connected SOCK_SEQPACKET socket, or -1.
inline int Connect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One request, one reply; false when the connection broke.
inline bool RoundTrip(int fd, const Bytes& request, Bytes& reply) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return false;
  }
  reply.resize(1025);
  const ssize_t n = recv(fd, reply.data(), reply.size(), 0);
  if (n <= 0) return false;
  reply.resize(static_cast<std::size_t>(n));
  return true;
}

}  // namespace halcy::bench
