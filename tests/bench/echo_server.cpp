// The floor of the round-trip benchmark: a bare SOCK_SEQPACKET server built
// as the service's is (one thread, poll, up to four clients) that sends every
// request straight back. Usage: halcy_echo_server SOCKET_PATH; SIGTERM ends it.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A single poll loop owns a fixed table of client descriptors, where -1 marks a free slot. Each
// pass rebuilds the poll set from that table, echoes at most one message per ready client, then
// fills free slots from the listener. The signal handler only sets the stop flag; the loop ends
// when it sees the flag, and the sockets and the path are cleaned up after it.
constexpr int kClients = 4;
volatile sig_atomic_t stop = 0;

void OnSignal(int) { stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOCKET_PATH\n", argv[0]);
    return 2;
  }
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  signal(SIGPIPE, SIG_IGN);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof address.sun_path) return 2;
  std::strcpy(address.sun_path, argv[1]);
  // A socket file left by an earlier run would make bind fail with EADDRINUSE.
  unlink(argv[1]);
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0) {
    std::perror("echo server");
    return 1;
  }

  std::array<int, kClients> clients;
  clients.fill(-1);
  std::array<unsigned char, 1024> buffer{};
  while (!stop) {
    std::array<pollfd, kClients + 1> fds{};
    bool slotFree = false;
    for (int i = 0; i < kClients; ++i) {
      fds[i] = {clients[i], POLLIN, 0};
      slotFree = slotFree || clients[i] < 0;
    }
    // poll skips a negative descriptor, so with four clients connected the listener is left out
    // and further connections wait in the backlog instead of waking the loop.
    fds[kClients] = {slotFree ? listener : -1, POLLIN, 0};
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < kClients; ++i) {
      if (clients[i] < 0 || fds[i].revents == 0) continue;
      const ssize_t n = recv(clients[i], buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0 ||
          send(clients[i], buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
        close(clients[i]);
        clients[i] = -1;
      }
    }
    if (fds[kClients].revents != 0) {
      for (int& client : clients) {
        if (client >= 0) continue;
        // Once no connection is waiting accept4 returns -1, which leaves the slot marked free.
        client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) break;
      }
    }
  }
  for (int client : clients) {
    if (client >= 0) close(client);
  }
  close(listener);
  unlink(argv[1]);
  return 0;
}
