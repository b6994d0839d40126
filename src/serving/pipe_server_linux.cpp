#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "serving/pipe_server.h"
#include "serving/request_handler.h"
#include "wire/pipe_message.h"

namespace halcy {
namespace {

// Connections the kernel holds for us while all client slots are taken.
constexpr int kListenBacklog = 16;

std::string ErrnoText(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// A gid for the group name, when the system knows the group.
bool LookUpGroup(const std::string& name, gid_t& gid) {
  if (name.empty()) return false;
  std::vector<char> buffer(4096);
  group entry{};
  group* found = nullptr;
  while (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return false;
  gid = found->gr_gid;
  return true;
}

// One client slot: the request and reply areas and the reply not yet sent.
struct Client {
  int fd = -1;
  bool writing = false;  // a reply waits for room in the socket
  std::uint32_t requestLength = 0;
  std::uint32_t replyLength = 0;
  std::array<std::uint8_t, kMessageAreaSize> request{};
  std::array<std::uint8_t, kMessageAreaSize> reply{};
};

}  // namespace

struct PipeServer::Impl {
  Impl(RequestHandler& h, std::string e, PipeServerOptions o)
      : handler(h), endpoint(std::move(e)), options(std::move(o)) {
    stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Impl() {
    CloseEverything();
    if (stopFd >= 0) close(stopFd);
  }

  bool Listen();
  bool MakeParentDirectory();
  bool ClearStalePath();
  bool SetAccess();
  int Serve();
  bool AcceptClients();
  void ReadRequest(Client& client);
  void SendReply(Client& client);
  void DropClient(Client& client);
  void CloseEverything();
  void Fail(std::string text) {
    std::lock_guard<std::mutex> guard(errorLock);
    lastError = std::move(text);
  }

  RequestHandler& handler;
  std::string endpoint;
  PipeServerOptions options;
  int stopFd = -1;
  int listenFd = -1;
  // The socket file we made, so that we remove only that one.
  dev_t boundDevice = 0;
  ino_t boundInode = 0;
  std::array<Client, kPipeClients> clients;
  mutable std::mutex errorLock;
  std::string lastError;
};

// Under systemd the runtime directory exists already; run by hand, the
// service makes it, one level only.
bool PipeServer::Impl::MakeParentDirectory() {
  const std::size_t slash = endpoint.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return true;
  const std::string parent = endpoint.substr(0, slash);
  if (mkdir(parent.c_str(), 0755) == 0 || errno == EEXIST) return true;
  Fail(ErrnoText("mkdir " + parent, errno));
  return false;
}

// A socket file left by a server that has ended is replaced; anything else at
// the path (a live server, a file, a link) is left alone.
bool PipeServer::Impl::ClearStalePath() {
  struct stat info {};
  if (lstat(endpoint.c_str(), &info) != 0) {
    if (errno == ENOENT) return true;
    Fail(ErrnoText(endpoint, errno));
    return false;
  }
  if (!S_ISSOCK(info.st_mode)) {
    Fail(endpoint + ": exists and is not a socket; left alone");
    return false;
  }
  sockaddr_un address{};
  FillAddress(endpoint, address);
  int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) {
    Fail(ErrnoText("socket", errno));
    return false;
  }
  int rc = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int error = rc == 0 ? 0 : errno;
  close(probe);
  if (error != ECONNREFUSED) {
    Fail(error == 0 || error == EAGAIN || error == EPROTOTYPE
             ? endpoint + ": another server is listening there"
             : ErrnoText(endpoint, error));
    return false;
  }
  if (unlink(endpoint.c_str()) != 0 && errno != ENOENT) {
    Fail(ErrnoText("unlink " + endpoint, errno));
    return false;
  }
  return true;
}

// Owner and group may connect; the group is the users' group when there is
// one. If that group cannot be applied, only the owner may.
bool PipeServer::Impl::SetAccess() {
  mode_t mode = 0660;
  gid_t gid = 0;
  if (LookUpGroup(options.group, gid) &&
      lchown(endpoint.c_str(), static_cast<uid_t>(-1), gid) != 0) {
    Fail(ErrnoText("chown " + endpoint + " to group " + options.group, errno));
    mode = 0600;
  }
  if (chmod(endpoint.c_str(), mode) != 0) {
    Fail(ErrnoText("chmod " + endpoint, errno));
    return false;
  }
  return true;
}

bool PipeServer::Impl::Listen() {
  if (listenFd >= 0) return true;
  if (stopFd < 0) {
    Fail("eventfd: cannot create the stop request");
    return false;
  }
  sockaddr_un address{};
  if (!FillAddress(endpoint, address)) {
    Fail("socket path is empty or too long: " + endpoint);
    return false;
  }
  if (!MakeParentDirectory() || !ClearStalePath()) return false;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    Fail(ErrnoText("socket", errno));
    return false;
  }
  // The file is created with the socket's mode: keep it owner-only until the
  // group is in place.
  if (fchmod(fd, 0600) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Fail(ErrnoText("bind " + endpoint, errno));
    close(fd);
    return false;
  }
  struct stat info {};
  if (lstat(endpoint.c_str(), &info) == 0) {
    boundDevice = info.st_dev;
    boundInode = info.st_ino;
  }
  listenFd = fd;
  if (!SetAccess()) {
    CloseEverything();
    return false;
  }
  if (listen(fd, kListenBacklog) != 0) {
    Fail(ErrnoText("listen " + endpoint, errno));
    CloseEverything();
    return false;
  }
  return true;
}

void PipeServer::Impl::DropClient(Client& client) {
  if (client.fd >= 0) close(client.fd);
  client.fd = -1;
  client.writing = false;
  client.requestLength = 0;
  client.replyLength = 0;
}

void PipeServer::Impl::CloseEverything() {
  for (Client& client : clients) DropClient(client);
  if (listenFd < 0) return;
  close(listenFd);
  listenFd = -1;
  struct stat info {};
  if (lstat(endpoint.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_dev == boundDevice &&
      info.st_ino == boundInode) {
    unlink(endpoint.c_str());
  }
}

// Takes waiting connections into free slots. False when accepting has failed
// in a way that will not pass.
bool PipeServer::Impl::AcceptClients() {
  for (Client& client : clients) {
    if (client.fd >= 0) continue;
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      client.fd = fd;
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
      return true;
    }
    Fail(ErrnoText("accept " + endpoint, errno));
    return false;
  }
  return true;
}

// One record is one request. One over the area's size is dropped unanswered:
// the part that fits is not a request the client meant.
void PipeServer::Impl::ReadRequest(Client& client) {
  iovec part{client.request.data(), client.request.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  ssize_t n = recvmsg(client.fd, &message, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    DropClient(client);
    return;
  }
  if (message.msg_flags & MSG_TRUNC) return;
  client.requestLength = static_cast<std::uint32_t>(n);
  client.replyLength = 0;
  handler.HandleClientRequest(client.request.data(), client.requestLength, client.reply.data(),
                              client.replyLength);
  if (client.replyLength == 0 || client.replyLength > client.reply.size()) {
    client.replyLength = 0;
    return;
  }
  SendReply(client);
}

// The whole reply in one record; while the socket has no room for it, the
// client's next request waits.
void PipeServer::Impl::SendReply(Client& client) {
  ssize_t n = send(client.fd, client.reply.data(), client.replyLength, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    client.writing = true;
    return;
  }
  if (n != static_cast<ssize_t>(client.replyLength)) {
    DropClient(client);
    return;
  }
  client.writing = false;
  client.replyLength = 0;
}

int PipeServer::Impl::Serve() {
  constexpr std::size_t kStop = 0, kListener = 1, kFirstClient = 2;
  std::array<pollfd, kFirstClient + kPipeClients> fds{};
  for (;;) {
    bool slotFree = false;
    fds[kStop] = {stopFd, POLLIN, 0};
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const Client& client = clients[i];
      slotFree = slotFree || client.fd < 0;
      fds[kFirstClient + i] = {client.fd, static_cast<short>(client.writing ? POLLOUT : POLLIN), 0};
    }
    // With every slot taken the listener is not watched, so new clients stay
    // in the backlog until one leaves.
    fds[kListener] = {slotFree ? listenFd : -1, POLLIN, 0};
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      Fail(ErrnoText("poll", errno));
      return 0;
    }
    if (fds[kStop].revents != 0) return 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& client = clients[i];
      short events = fds[kFirstClient + i].revents;
      if (client.fd < 0 || events == 0) continue;
      if (!client.writing) {
        ReadRequest(client);
      } else if (events & POLLOUT) {
        SendReply(client);
      } else {
        DropClient(client);  // error or hang-up with a reply still to send
      }
    }
    if (fds[kListener].revents != 0 && !AcceptClients()) return 0;
  }
}

PipeServer::PipeServer(RequestHandler& handler, std::string endpoint)
    : PipeServer(handler, std::move(endpoint), PipeServerOptions{}) {}

PipeServer::PipeServer(RequestHandler& handler, std::string endpoint, PipeServerOptions options)
    : impl_(std::make_unique<Impl>(handler, std::move(endpoint), std::move(options))) {}

PipeServer::~PipeServer() = default;

bool PipeServer::Listen() { return impl_->Listen(); }

int PipeServer::RunPipeServer() {
  if (!impl_->Listen()) return -1;
  int result = impl_->Serve();
  impl_->CloseEverything();
  return result;
}

void PipeServer::Stop() {
  if (impl_->stopFd < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(impl_->stopFd, &one, sizeof one);
}

std::string PipeServer::LastError() const {
  std::lock_guard<std::mutex> guard(impl_->errorLock);
  return impl_->lastError;
}

}  // namespace halcy
