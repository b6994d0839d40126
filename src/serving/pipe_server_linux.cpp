#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "serving/pipe_server.h"
#include "serving/request_handler.h"
#include "wire/pipe_message.h"

namespace halcy {
namespace {

using Clock = std::chrono::steady_clock;

// Connections the kernel holds for us while all client slots are taken.
constexpr int kListenBacklog = 16;
// Descriptors taken from one record; any beyond the one a firmware update
// may carry are closed unused.
constexpr std::size_t kMaxPassedFds = 8;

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

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  int Get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Who is at the other end of a connection, as the kernel saw it at connect.
struct PeerIdentity {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;
  bool known = false;
};

PeerIdentity IdentifyPeer(int fd) {
  PeerIdentity peer;
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return peer;
  peer.pid = credentials.pid;
  peer.uid = credentials.uid;
  peer.gid = credentials.gid;
  std::vector<gid_t> groups(64);
  for (int tries = 0; tries < 4; ++tries) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      peer.groups = std::move(groups);
      peer.known = true;
      return peer;
    }
    if (errno != ERANGE) break;
    groups.resize(bytes / sizeof(gid_t) + 1);
  }
  return peer;
}

// Only a regular file of bounded size is read; a FIFO, a device, a directory
// or a socket is refused at once. The buffer grows with what arrives, so a
// file that claims a large size and then stalls holds little.
ClientFile ReadRegularFile(int fd) {
  ClientFile file;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size > static_cast<off_t>(kMaxClientFileSize)) {
    return file;
  }
  constexpr std::size_t kChunk = 64 * 1024;
  std::string contents;
  for (;;) {
    // One byte past the cap shows a file that grew while it was read.
    const std::size_t room = std::min(kChunk, kMaxClientFileSize + 1 - contents.size());
    const std::size_t have = contents.size();
    contents.resize(have + room);
    const ssize_t n = pread(fd, contents.data() + have, room, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) {
      contents.resize(have);
      continue;
    }
    if (n < 0) return file;
    contents.resize(have + static_cast<std::size_t>(n));
    if (n == 0) break;
    if (contents.size() > kMaxClientFileSize) return file;
  }
  contents.shrink_to_fit();
  file.opened = true;
  file.contents = std::move(contents);
  return file;
}

// The capability sets of the calling thread only, by the raw calls.
bool GetThreadCapabilities(std::array<__user_cap_data_struct, 2>& data) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, data.data()) == 0;
}

bool SetThreadCapabilities(std::array<__user_cap_data_struct, 2>& data) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capset, &header, data.data()) == 0;
}

constexpr std::uint32_t kIdentityCapabilities = (1u << CAP_SETUID) | (1u << CAP_SETGID);

// Makes the calling thread's effective capabilities `effective`, of those it
// still holds.
void RaiseOnly(std::uint32_t effective) {
  std::array<__user_cap_data_struct, 2> data{};
  if (!GetThreadCapabilities(data)) return;
  data[0].effective = data[0].permitted & effective;
  data[1].effective = 0;
  SetThreadCapabilities(data);
}

// The service's own groups, as a reader thread found them.
thread_local std::vector<gid_t> ownGroups;

// Each reader thread keeps, for good, only the power to take on a client's
// identity for file access, raised only while it does so; reading the
// client's file needs nothing.
void PrepareReaderThread() {
  const int count = getgroups(0, nullptr);
  if (count > 0) {
    ownGroups.resize(static_cast<std::size_t>(count));
    if (getgroups(count, ownGroups.data()) != count) ownGroups.clear();
  }
  std::array<__user_cap_data_struct, 2> data{};
  if (!GetThreadCapabilities(data)) return;
  data[0].permitted &= kIdentityCapabilities;
  data[0].effective = 0;
  data[0].inheritable = 0;
  data[1] = {};
  SetThreadCapabilities(data);
}

// Takes on the peer's identity for file access on this thread only (the raw
// calls, not the library's process-wide ones), and gives it back when it
// ends. Taken() is false for a service without the right to change it.
class PeerFileIdentity {
 public:
  explicit PeerFileIdentity(const PeerIdentity& peer) {
    RaiseOnly(kIdentityCapabilities);
    if (syscall(SYS_setgroups, peer.groups.size(), peer.groups.data()) != 0) {
      RaiseOnly(0);
      return;
    }
    changed_ = true;
    syscall(SYS_setfsgid, peer.gid);
    syscall(SYS_setfsuid, peer.uid);
    // Both calls return the previous value; asking again tells whether they took.
    taken_ = static_cast<gid_t>(syscall(SYS_setfsgid, static_cast<gid_t>(-1))) == peer.gid &&
             static_cast<uid_t>(syscall(SYS_setfsuid, static_cast<uid_t>(-1))) == peer.uid;
    // The open runs with no capability at all.
    RaiseOnly(0);
  }
  ~PeerFileIdentity() {
    if (!changed_) return;
    RaiseOnly(kIdentityCapabilities);
    syscall(SYS_setfsuid, geteuid());
    syscall(SYS_setfsgid, getegid());
    const bool back =
        syscall(SYS_setgroups, ownGroups.size(), ownGroups.data()) == 0 &&
        static_cast<uid_t>(syscall(SYS_setfsuid, static_cast<uid_t>(-1))) == geteuid() &&
        static_cast<gid_t>(syscall(SYS_setfsgid, static_cast<gid_t>(-1))) == getegid();
    // Reading the next client's file as this one would be worse than stopping.
    if (!back) std::abort();
    RaiseOnly(0);
  }
  PeerFileIdentity(const PeerFileIdentity&) = delete;
  PeerFileIdentity& operator=(const PeerFileIdentity&) = delete;
  bool Taken() const { return taken_; }

 private:
  bool changed_ = false;
  bool taken_ = false;
};

constexpr long kProcFsMagic = 0x9fa0;

// Opens the path without following /proc's links into other processes
// (fd, cwd, root, exe), and refuses anything on /proc itself.
UniqueFd OpenOutsideProc(const std::string& path) {
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  UniqueFd fd(static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
  if (fd.Get() < 0) return {};
  struct statfs where {};
  if (fstatfs(fd.Get(), &where) != 0 || where.f_type == kProcFsMagic) return {};
  return fd;
}

// For a service that cannot take on the client's identity: the file, if
// every user could read it. Each directory from the root must be searchable
// by others, the file readable by others and regular; no link is followed.
UniqueFd OpenReadableByAll(const std::string& path) {
  if (path.empty() || path.front() != '/') return {};
  std::vector<std::string> parts;
  for (std::size_t start = 1; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (parts.empty()) return {};
  UniqueFd dir(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t i = 0; dir.Get() >= 0; ++i) {
    struct stat info {};
    if (fstat(dir.Get(), &info) != 0 || !S_ISDIR(info.st_mode) || !(info.st_mode & S_IXOTH)) {
      return {};
    }
    if (i + 1 == parts.size()) break;
    dir = UniqueFd(
        openat(dir.Get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (dir.Get() < 0) return {};
  UniqueFd fd(openat(dir.Get(), parts.back().c_str(),
                     O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  struct statfs where {};
  if (fd.Get() < 0 || fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      !(info.st_mode & S_IROTH) || fstatfs(fd.Get(), &where) != 0 || where.f_type == kProcFsMagic) {
    return {};
  }
  return fd;
}

// Opens `path` as the peer would; runs on a reader thread, which has its own
// identity back afterwards.
ClientFile OpenAsPeer(const PeerIdentity& peer, const std::string& path) {
  if (!peer.known) return {};
  UniqueFd fd;
  if (peer.uid == geteuid() && peer.gid == getegid()) {
    fd = OpenOutsideProc(path);
  } else {
    PeerFileIdentity identity(peer);
    if (identity.Taken()) {
      fd = OpenOutsideProc(path);
    } else {
      fd = OpenReadableByAll(path);
    }
  }
  if (fd.Get() < 0) return {};
  return ReadRegularFile(fd.Get());
}

// The firmware file of one request: the descriptor the client passed with
// it, else the path opened with the client's rights; read on the server's
// reader threads, at most one read per connection.
class PeerFileSource : public ClientFileSource {
 public:
  // `peer` outlives the source: both belong to one request of one client.
  PeerFileSource(const PeerIdentity& peer, ClientFileReader& reader,
                 std::shared_ptr<ClientFileReader::Lane> lane, std::chrono::milliseconds deadline)
      : peer_(peer), reader_(reader), lane_(std::move(lane)), deadline_(deadline) {}
  void SetPassedFd(UniqueFd fd) { passed_ = std::move(fd); }

  ClientFile Read(const std::string& path) override {
    if (passed_.Get() >= 0) {
      auto fd = std::make_shared<UniqueFd>(std::move(passed_));
      return reader_.Read(lane_, deadline_, [fd] { return ReadRegularFile(fd->Get()); });
    }
    return reader_.Read(lane_, deadline_, [peer = peer_, path] { return OpenAsPeer(peer, path); });
  }

 private:
  const PeerIdentity& peer_;
  ClientFileReader& reader_;
  std::shared_ptr<ClientFileReader::Lane> lane_;
  std::chrono::milliseconds deadline_;
  UniqueFd passed_;
};

// One client slot: the request and reply areas, and who is connected.
struct Client {
  int fd = -1;
  PeerIdentity peer;
  std::shared_ptr<ClientFileReader::Lane> fileLane;
  // Guarded by the server's slot lock, as other slots weigh them.
  bool taken = false;
  bool heard = false;    // has sent a request since it connected
  bool working = false;  // its request is being handled
  Clock::time_point quietSince{};
  std::array<std::uint8_t, kMessageAreaSize> request{};
  std::array<std::uint8_t, kMessageAreaSize> reply{};
};

// Connections that asked to watch the keyboard list. They hold no client
// slot: one thread sends each of them the list when it changes, and closes
// any that sends anything or stops reading.
class ListWatchers {
 public:
  static constexpr std::size_t kMaxWatchers = 16;

  ListWatchers(RequestHandler& handler, int stopFd) : handler_(handler), stopFd_(stopFd) {
    changedFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    addedFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    token_ = handler_.AddListObserver([this] { Signal(changedFd_); });
  }
  ~ListWatchers() {
    handler_.RemoveListObserver(token_);
    for (int fd : watchers_) close(fd);
    for (int fd : added_) close(fd);
    if (changedFd_ >= 0) close(changedFd_);
    if (addedFd_ >= 0) close(addedFd_);
  }
  ListWatchers(const ListWatchers&) = delete;
  ListWatchers& operator=(const ListWatchers&) = delete;

  // Takes the connection over; false (and the fd is the caller's still)
  // when there are watchers enough.
  bool Adopt(int fd) {
    if (changedFd_ < 0 || addedFd_ < 0) return false;
    {
      std::lock_guard guard(lock_);
      if (watching_ + added_.size() >= kMaxWatchers) return false;
      added_.push_back(fd);
    }
    Signal(addedFd_);
    return true;
  }

  // Until the stop request; sleeps while nothing changes.
  void Run() {
    std::array<std::uint8_t, kMessageAreaSize> record{};
    for (;;) {
      std::vector<pollfd> fds{{stopFd_, POLLIN, 0}, {changedFd_, POLLIN, 0}, {addedFd_, POLLIN, 0}};
      for (int fd : watchers_) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      std::vector<int> drop;
      for (std::size_t i = 3; i < fds.size(); ++i) {
        if (fds[i].revents != 0) drop.push_back(fds[i].fd);
      }
      for (int fd : drop) Remove(fd);
      if (!drop.empty()) Count();
      std::vector<int> fresh;
      if (fds[2].revents != 0) {
        Drain(addedFd_);
        std::lock_guard guard(lock_);
        fresh.swap(added_);
      }
      const bool changed = fds[1].revents != 0;
      if (changed) Drain(changedFd_);
      if (!changed && fresh.empty()) continue;
      // One list for everybody: the new watchers' answer and the others' news.
      const std::uint32_t length = handler_.ListRecord(record.data());
      if (changed) {
        for (int fd : std::vector<int>(watchers_)) {
          if (!SendRecord(fd, record.data(), length)) Remove(fd);
        }
      }
      for (int fd : fresh) {
        if (SendRecord(fd, record.data(), length)) {
          watchers_.push_back(fd);
        } else {
          close(fd);
        }
      }
      Count();
    }
  }

 private:
  static void Signal(int fd) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
  }
  static void Drain(int fd) {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = read(fd, &count, sizeof count);
  }
  // A watcher that has no room for a record does not read: it is dropped.
  static bool SendRecord(int fd, const std::uint8_t* bytes, std::uint32_t length) {
    return length > 0 &&
           send(fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(length);
  }
  void Remove(int fd) {
    watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), fd), watchers_.end());
    close(fd);
  }
  // For Adopt's limit, which runs on the client threads.
  void Count() {
    std::lock_guard guard(lock_);
    watching_ = watchers_.size();
  }

  RequestHandler& handler_;
  int stopFd_;
  int changedFd_ = -1;
  int addedFd_ = -1;
  std::uint64_t token_ = 0;
  std::mutex lock_;
  std::vector<int> added_;     // guarded by lock_
  std::size_t watching_ = 0;   // guarded by lock_: watchers_.size()
  std::vector<int> watchers_;  // the watcher thread's
};

// How a wait on a client ended.
enum class ClientWait { Ready, TimedOut, Closed };

}  // namespace

struct PipeServer::Impl {
  Impl(RequestHandler& h, std::string e, PipeServerOptions o)
      : handler(h),
        endpoint(std::move(e)),
        options(std::move(o)),
        fileReader(options.fileReaders, PrepareReaderThread) {
    stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stopError = stopFd < 0 ? errno : 0;
    watchers = std::make_unique<ListWatchers>(handler, stopFd);
  }
  ~Impl() {
    CloseEverything();
    watchers.reset();
    if (stopFd >= 0) close(stopFd);
  }

  bool Listen();
  bool OpenParentDirectory();
  bool ClearStalePath();
  bool SetAccess();
  void ServeSlot(Client& client);
  bool AcceptInto(Client& client);
  bool Admitted(int fd, const PeerIdentity& peer);
  // Returns when the client has gone, the server stops, or the slot was
  // freed for a waiting client.
  void ServeClient(Client& client);
  void EndServer();
  bool ReadRequest(Client& client);
  bool SendReply(Client& client, std::uint32_t length);
  bool WaitFor(int fd, short events, int timeoutMs, bool& ready);
  // Waits for `events` on the client until `deadline`, meanwhile giving up
  // its slot to a waiting client when the rule below says so.
  ClientWait WaitOnClient(Client& client, short events, Clock::time_point deadline);
  // When the client may be closed for a waiting one, by the time it has
  // been quiet; max() while it works.
  Clock::time_point EvictableAt(const Client& client) const;
  void MarkQuiet(Client& client, bool working);
  bool TryMakeRoom(Client& client);
  bool HandOverToWatchers(Client& client);
  void DropClient(Client& client);
  // Gives up the client's slot; its descriptor is closed or handed on by the caller.
  void ReleaseSlot(Client& client);
  void CloseEverything();
  bool Stopping() const { return stopping.load(); }
  // Keeps the reason, with the system's text for `code`, and reports it.
  void Fail(const std::string& what, int code) { FailText(ErrnoText(what, code), code); }
  // The same for a reason that is its own text.
  void FailText(const std::string& text, int code) {
    {
      std::lock_guard<std::mutex> guard(errorLock);
      lastError = text;
      lastErrorCode = static_cast<std::uint32_t>(code);
    }
    if (options.onFailure) options.onFailure(text);
  }

  RequestHandler& handler;
  std::string endpoint;
  std::string name;  // the socket's name inside its directory
  // The socket's group: with seat access its members are admitted here.
  gid_t socketGid = static_cast<gid_t>(-1);
  PipeServerOptions options;
  int stopFd = -1;
  int stopError = 0;
  int listenFd = -1;
  int dirFd = -1;
  std::atomic<bool> stopping{false};
  // The socket file we made, so that we remove only that one.
  dev_t boundDevice = 0;
  ino_t boundInode = 0;
  std::array<Client, kPipeClients> clients;
  std::unique_ptr<ListWatchers> watchers;
  ClientFileReader fileReader;
  // Guards `connected`, the count of taken slots, and the slots' quiet times.
  std::mutex slotLock;
  int connected = 0;
  mutable std::mutex errorLock;
  std::string lastError;
  std::uint32_t lastErrorCode = 0;
};

// Under systemd the runtime directory exists already; run by hand, the
// service makes it, one level only. Either way it must be a directory that
// only the service (or root) may change: anybody else who could write there
// could swap the socket for a link between bind and chmod.
bool PipeServer::Impl::OpenParentDirectory() {
  const std::size_t slash = endpoint.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : endpoint.substr(0, slash);
  name = slash == std::string::npos ? endpoint : endpoint.substr(slash + 1);
  if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
    Fail("mkdir " + parent, errno);
    return false;
  }
  dirFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) {
    Fail(parent + ": not a directory the socket may be made in", errno);
    return false;
  }
  struct stat info {};
  if (fstat(dirFd, &info) != 0) {
    Fail("stat " + parent, errno);
    return false;
  }
  if (info.st_uid != geteuid() && info.st_uid != 0) {
    FailText(parent + ": owned by uid " + std::to_string(info.st_uid) +
                 ", not by the service; the socket is not made there",
             EPERM);
    return false;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    FailText(parent + ": writable by others; the socket is not made there", EPERM);
    return false;
  }
  return true;
}

// A socket file left by a server that has ended is replaced; anything else at
// the path (a live server, a file, a link) is left alone.
bool PipeServer::Impl::ClearStalePath() {
  struct stat info {};
  if (fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    Fail(endpoint, errno);
    return false;
  }
  if (!S_ISSOCK(info.st_mode)) {
    Fail(endpoint + " exists and is not a socket; left alone", ENOTSOCK);
    return false;
  }
  sockaddr_un address{};
  FillAddress(endpoint, address);
  UniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (probe.Get() < 0) {
    Fail("socket", errno);
    return false;
  }
  int rc = connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int error = rc == 0 ? 0 : errno;
  if (error != ECONNREFUSED) {
    if (error == 0 || error == EAGAIN || error == EPROTOTYPE) {
      Fail(endpoint + ": another server is listening there", EADDRINUSE);
    } else {
      Fail(endpoint, error);
    }
    return false;
  }
  if (unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
    Fail("unlink " + endpoint, errno);
    return false;
  }
  return true;
}

// Owner and group may connect; the group is the users' group when there is
// one. If that group cannot be applied, only the owner may. Links are not
// followed: what is changed is the socket that bind made.
bool PipeServer::Impl::SetAccess() {
  struct stat info {};
  if (fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(info.st_mode) ||
      info.st_dev != boundDevice || info.st_ino != boundInode) {
    FailText(endpoint + ": replaced after it was made", EEXIST);
    return false;
  }
  // With seat access others may connect, and Admitted() decides.
  mode_t mode = options.seats ? 0666 : 0660;
  gid_t gid = 0;
  socketGid = info.st_gid;
  if (LookUpGroup(options.group, gid)) {
    if (fchownat(dirFd, name.c_str(), static_cast<uid_t>(-1), gid, AT_SYMLINK_NOFOLLOW) != 0) {
      Fail("chown " + endpoint + " to group " + options.group, errno);
      mode = 0600;
    } else {
      socketGid = gid;
    }
  }
  if (fchmodat(dirFd, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    Fail("chmod " + endpoint, errno);
    return false;
  }
  return true;
}

// Open to all, the socket admits through this what its mode 0660 did (owner,
// group, root) and the user at the local seat; anybody else is told why at
// once and let go, without taking a slot.
bool PipeServer::Impl::Admitted(int fd, const PeerIdentity& peer) {
  if (!options.seats) return true;
  const bool member =
      peer.known &&
      (peer.uid == 0 || peer.uid == geteuid() || peer.gid == socketGid ||
       std::find(peer.groups.begin(), peer.groups.end(), socketGid) != peer.groups.end());
  const SeatVerdict verdict =
      peer.known ? DecideSeatAccess(*options.seats, SeatPeer{peer.pid, peer.uid, member})
                 : SeatVerdict::NoSeatSession;
  if (SeatAllows(verdict)) return true;
  std::array<std::uint8_t, kNotAllowedRecordSize> record{};
  record[6] = StatusNotAllowed;
  record[7] = static_cast<std::uint8_t>(verdict);
  [[maybe_unused]] ssize_t n = send(fd, record.data(), record.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  // Requests left unread would make the close a reset, which the client may
  // see before the record; a client that keeps writing gets the reset.
  std::uint8_t discard;
  for (int i = 0; i < 16 && recv(fd, &discard, sizeof discard, MSG_DONTWAIT) > 0; ++i) {
  }
  return false;
}

bool PipeServer::Impl::Listen() {
  if (listenFd >= 0) return true;
  if (stopFd < 0) {
    Fail("eventfd for the stop request", stopError);
    return false;
  }
  sockaddr_un address{};
  if (!FillAddress(endpoint, address)) {
    Fail("socket path " + endpoint, endpoint.empty() ? EINVAL : ENAMETOOLONG);
    return false;
  }
  if (dirFd >= 0) close(dirFd);
  dirFd = -1;
  if (!OpenParentDirectory() || !ClearStalePath()) return false;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    Fail("socket", errno);
    return false;
  }
  // bind gives the file the socket's own mode (less the umask): owner-only
  // from the start, until the group is in place.
  if (fchmod(fd, 0600) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Fail("bind " + endpoint, errno);
    close(fd);
    return false;
  }
  struct stat info {};
  if (fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    boundDevice = info.st_dev;
    boundInode = info.st_ino;
  }
  listenFd = fd;
  if (!SetAccess()) {
    CloseEverything();
    return false;
  }
  if (listen(fd, kListenBacklog) != 0) {
    Fail("listen " + endpoint, errno);
    CloseEverything();
    return false;
  }
  return true;
}

void PipeServer::Impl::DropClient(Client& client) {
  if (client.fd < 0) return;
  close(client.fd);
  ReleaseSlot(client);
}

void PipeServer::Impl::ReleaseSlot(Client& client) {
  client.fd = -1;
  client.peer = {};
  client.fileLane.reset();
  std::lock_guard guard(slotLock);
  client.taken = false;
  --connected;
}

void PipeServer::Impl::CloseEverything() {
  for (Client& client : clients) DropClient(client);
  if (listenFd >= 0) {
    close(listenFd);
    listenFd = -1;
    struct stat info {};
    if (dirFd >= 0 && fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISSOCK(info.st_mode) && info.st_dev == boundDevice && info.st_ino == boundInode) {
      unlinkat(dirFd, name.c_str(), 0);
    }
  }
  if (dirFd >= 0) close(dirFd);
  dirFd = -1;
}

// Waits for `events` on `fd` or for the stop request. False on stop or
// failure; `ready` tells whether the fd is ready (false: timed out).
bool PipeServer::Impl::WaitFor(int fd, short events, int timeoutMs, bool& ready) {
  std::array<pollfd, 2> fds{pollfd{stopFd, POLLIN, 0}, pollfd{fd, events, 0}};
  for (;;) {
    const int n = poll(fds.data(), fds.size(), timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Fail("poll", errno);
      EndServer();
      return false;
    }
    if (fds[0].revents != 0) return false;
    ready = fds[1].revents != 0;
    return true;
  }
}

// Takes a waiting connection into this free slot. False on stop or when
// accepting has failed in a way that will not pass.
bool PipeServer::Impl::AcceptInto(Client& client) {
  for (;;) {
    bool ready = false;
    if (!WaitFor(listenFd, POLLIN, -1, ready)) return false;
    if (!ready) continue;
    // Every free slot is woken; the one that accepts first takes the client.
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0 && !Admitted(fd, IdentifyPeer(fd))) {
      close(fd);
      continue;
    }
    if (fd >= 0) {
      client.fd = fd;
      client.peer = IdentifyPeer(fd);
      client.fileLane = fileReader.NewLane();
      std::lock_guard guard(slotLock);
      client.taken = true;
      client.heard = false;
      client.working = false;
      client.quietSince = Clock::now();
      ++connected;
      return true;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
      continue;
    }
    Fail("accept " + endpoint, errno);
    EndServer();
    return false;
  }
}

Clock::time_point PipeServer::Impl::EvictableAt(const Client& client) const {
  const auto limit = client.heard ? options.idleLimit : options.firstRequestLimit;
  if (client.working || limit.count() <= 0) return Clock::time_point::max();
  return client.quietSince + limit;
}

void PipeServer::Impl::MarkQuiet(Client& client, bool working) {
  std::lock_guard guard(slotLock);
  client.heard = true;
  client.working = working;
  client.quietSince = Clock::now();
}

// With every slot taken and a client waiting in the backlog, the connection
// quiet longest gives up its slot once it is past its bound; the others
// stay. Decided under the slot lock, so that one waiting client frees one
// slot only.
bool PipeServer::Impl::TryMakeRoom(Client& client) {
  std::lock_guard guard(slotLock);
  if (connected < kPipeClients) return false;
  const auto now = Clock::now();
  if (EvictableAt(client) > now) return false;
  for (const Client& other : clients) {
    if (&other == &client || !other.taken || EvictableAt(other) > now) continue;
    if (other.quietSince < client.quietSince ||
        (other.quietSince == client.quietSince && &other < &client)) {
      return false;
    }
  }
  pollfd waiting{listenFd, POLLIN, 0};
  if (poll(&waiting, 1, 0) != 1) return false;
  close(client.fd);
  client.fd = -1;
  client.peer = {};
  client.fileLane.reset();
  client.taken = false;
  --connected;
  return true;
}

ClientWait PipeServer::Impl::WaitOnClient(Client& client, short events,
                                          Clock::time_point deadline) {
  for (;;) {
    Clock::time_point evictable;
    {
      std::lock_guard guard(slotLock);
      evictable = EvictableAt(client);
    }
    const auto now = Clock::now();
    if (now >= deadline) return ClientWait::TimedOut;
    const bool mayGiveWay = now >= evictable;
    const auto until = mayGiveWay ? deadline : std::min(deadline, evictable);
    int timeoutMs = -1;
    if (until != Clock::time_point::max()) {
      timeoutMs =
          static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
    }
    std::array<pollfd, 3> fds{pollfd{stopFd, POLLIN, 0}, pollfd{client.fd, events, 0},
                              pollfd{mayGiveWay ? listenFd : -1, POLLIN, 0}};
    const int n = poll(fds.data(), fds.size(), timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Fail("poll", errno);
      EndServer();
      return ClientWait::Closed;
    }
    if (fds[0].revents != 0) return ClientWait::Closed;
    if (fds[1].revents != 0) return ClientWait::Ready;
    if (fds[2].revents != 0) {
      if (TryMakeRoom(client)) return ClientWait::Closed;
      // A free slot takes that client in a moment; do not spin meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

void PipeServer::Impl::ServeClient(Client& client) {
  while (client.fd >= 0) {
    if (WaitOnClient(client, POLLIN, Clock::time_point::max()) != ClientWait::Ready) return;
    if (!ReadRequest(client)) return;
  }
}

// One record is one request. One over the area's size is dropped unanswered:
// the part that fits is not a request the client meant. False when the
// client has gone or the server stops.
bool PipeServer::Impl::ReadRequest(Client& client) {
  iovec part{client.request.data(), client.request.size()};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kMaxPassedFds)> control{};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  ssize_t n = recvmsg(client.fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  std::vector<UniqueFd> passed;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); n >= 0 && c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      passed.emplace_back(fd);
    }
  }
  if (n <= 0) {
    DropClient(client);
    return false;
  }
  if (message.msg_flags & MSG_TRUNC) {
    MarkQuiet(client, false);
    return true;
  }
  // Time spent on the client's own keyboard work is not silence.
  MarkQuiet(client, true);

  if (RequestHandler::IsWatchRequest(client.request.data(), static_cast<std::uint32_t>(n))) {
    return HandOverToWatchers(client);
  }

  PeerFileSource files(client.peer, fileReader, client.fileLane, options.fileDeadline);
  // Exactly one descriptor is the client's firmware file; more, or one cut
  // short, is not trusted to be it.
  if (passed.size() == 1 && !(message.msg_flags & MSG_CTRUNC)) {
    files.SetPassedFd(std::move(passed.front()));
  }
  passed.clear();
  std::uint32_t replyLength = 0;
  handler.HandleClientRequest(client.request.data(), static_cast<std::uint32_t>(n),
                              client.reply.data(), replyLength, &files);
  // From here a client that does not read its reply is as quiet as one
  // that sends nothing.
  MarkQuiet(client, false);
  if (replyLength == 0 || replyLength > client.reply.size()) return true;
  return SendReply(client, replyLength);
}

// A watching connection leaves its slot to the watchers' thread, which
// answers it. With watchers enough it is answered failed and served on.
bool PipeServer::Impl::HandOverToWatchers(Client& client) {
  if (!watchers->Adopt(client.fd)) {
    const std::uint8_t* request = client.request.data();
    std::memcpy(client.reply.data(), request, 4);
    WriteLe16(client.reply.data() + 4, 0);
    client.reply[6] = StatusFailed;
    return SendReply(client, kHeaderSize);
  }
  // The descriptor now belongs to the watcher.
  ReleaseSlot(client);
  return false;
}

// The whole reply in one record; while the socket has no room for it, this
// client's next request waits, and nobody else's. A client that leaves it
// unread past the bound is closed.
bool PipeServer::Impl::SendReply(Client& client, std::uint32_t length) {
  const auto deadline = Clock::now() + options.replyLimit;
  for (;;) {
    ssize_t n = send(client.fd, client.reply.data(), length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(length)) return true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      const ClientWait wait = WaitOnClient(client, POLLOUT, deadline);
      if (wait == ClientWait::Ready) continue;
      if (wait == ClientWait::Closed) return false;
    }
    DropClient(client);
    return false;
  }
}

void PipeServer::Impl::ServeSlot(Client& client) {
  while (!Stopping()) {
    if (client.fd < 0 && !AcceptInto(client)) return;
    ServeClient(client);
  }
}

// A failure that ends one slot ends the server, as it ended the one thread
// that served every client before.
void PipeServer::Impl::EndServer() {
  stopping = true;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(stopFd, &one, sizeof one);
}

PipeServer::PipeServer(RequestHandler& handler, std::string endpoint)
    : PipeServer(handler, std::move(endpoint), PipeServerOptions{}) {}

PipeServer::PipeServer(RequestHandler& handler, std::string endpoint, PipeServerOptions options)
    : impl_(std::make_unique<Impl>(handler, std::move(endpoint), std::move(options))) {}

PipeServer::~PipeServer() = default;

bool PipeServer::Listen() { return impl_->Listen(); }

int PipeServer::RunPipeServer() {
  if (!impl_->Listen()) return -1;
  if (!impl_->Stopping()) {
    std::vector<std::thread> threads;
    try {
      for (Client& client : impl_->clients) {
        threads.emplace_back([this, &client] { impl_->ServeSlot(client); });
      }
      threads.emplace_back([this] { impl_->watchers->Run(); });
    } catch (const std::system_error& error) {
      impl_->FailText(std::string("cannot start a client thread: ") + error.what(),
                      error.code().value());
      Stop();
    }
    for (std::thread& thread : threads) thread.join();
  }
  impl_->CloseEverything();
  return 0;
}

void PipeServer::Stop() {
  impl_->stopping = true;
  if (impl_->stopFd >= 0) impl_->EndServer();
}

std::string PipeServer::LastError() const {
  std::lock_guard<std::mutex> guard(impl_->errorLock);
  return impl_->lastError;
}

std::uint32_t PipeServer::LastErrorCode() const {
  std::lock_guard<std::mutex> guard(impl_->errorLock);
  return impl_->lastErrorCode;
}

}  // namespace halcy
