/*
 * Talks to the service over a Unix-domain socket and opens, checks and reads the local file that
 * may go with a request. A Connection must be connected before it can send or receive, and its fd_
 * of -1 stands for closed in each call. Requests leave through SendWithFile, with or without a
 * descriptor attached, and Receive waits for one record in reply. A service that turns a client
 * away leaves a short record first, so both directions look for it before reporting a plain closed
 * connection.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <utility>

#include "halcy_client.h"

namespace halcy::client {
namespace {

// One more than a reply may be, so that an over-long one is noticed.
constexpr std::size_t kReceiveSize = 1025;

std::string Describe(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// The record a service sends a client it does not admit, as the text to show.
bool NotAllowedText(const std::uint8_t* bytes, std::size_t size, std::string& text) {
  // The size test comes first because the later tests read up to byte 7. Four zero bytes, a zero
  // 16-bit value and the status byte together tell a refusal from an ordinary reply of the same
  // size.
  if (size != kNotAllowedRecordSize || ReadLe32(bytes) != 0 || ReadLe16(bytes + 4) != 0 ||
      bytes[6] != StatusNotAllowed) {
    return false;
  }
  // This general reason stands when byte 7 holds a code not listed below, so an unknown code still
  // counts as a refusal.
  const char* why = "you are not in the group halcy-users";
  switch (bytes[7]) {
    case NotAllowedNoSeat:
      why = "you are not in the group halcy-users and have no session at this machine's seat";
      break;
    case NotAllowedRemote:
      why = "you are not in the group halcy-users and this session is a remote one";
      break;
    case NotAllowedInactive:
      why =
          "you are not in the group halcy-users and this session is not the active one at its "
          "seat";
      break;
    case NotAllowedOtherUser:
      why = "you are not in the group halcy-users and this session is another user's";
      break;
  }
  text = std::string("not allowed: ") + why + "; join halcy-users or use the local seat";
  return true;
}

// A refusal left for us before the service closed the connection.
bool PendingRefusal(int fd, std::string& text) {
  std::uint8_t buffer[kReceiveSize];
  // MSG_DONTWAIT makes this return at once when nothing is queued; n is then -1 and the answer is
  // false. The call may change errno, so a caller that still needs it must save it first.
  const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  return n > 0 && NotAllowedText(buffer, static_cast<std::size_t>(n), text);
}

}  // namespace

void Connection::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void Connection::Interrupt() {
  // Shutting down without closing wakes a poll that is waiting in Receive, which then reports
  // Closed. The descriptor stays owned by this object until Close, so its number cannot be reused
  // meanwhile.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

bool Connection::Connect(const std::string& endpoint, std::chrono::milliseconds timeout) {
  Close();
  endpoint_ = endpoint;
  error_ = {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that fills sun_path is refused as well, which leaves at least one byte of the zeroed
  // array as terminator.
  if (endpoint.empty() || endpoint.size() >= sizeof address.sun_path) {
    return Fail(ErrorKind::Io, "socket path is empty or too long: " + endpoint);
  }
  std::memcpy(address.sun_path, endpoint.data(), endpoint.size());
  // SOCK_SEQPACKET keeps record boundaries: one sendmsg is one whole request and one recv one
  // whole reply, with no length prefix or reassembly.
  fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return Fail(ErrorKind::Io, Describe("socket", errno));
  // A blocking connect waits while the service's queue of new clients is
  // full; the send time-out bounds that wait.
  timeval limit{static_cast<time_t>(timeout.count() / 1000),
                static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  // The limit stays on the socket and so applies to later sends too. 2500 ms becomes 2 s and
  // 500000 µs; a limit of zero means no time-out to the kernel.
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int rc;
  do {
    rc = connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  // Saved before Close, whose own system call may overwrite errno.
  int error = errno;
  Close();
  switch (error) {
    case ENOENT:
    case ECONNREFUSED:
    case ENOTDIR:
      return Fail(ErrorKind::NotRunning,
                  "the service is not running (nothing listens on " + endpoint + ")");
    case EACCES:
    case EPERM:
      return Fail(ErrorKind::AccessDenied,
                  "no access to " + endpoint +
                      ": ask an administrator to add you to the group halcy-users, then log in "
                      "again");
    // EAGAIN is how a Unix socket reports that the send time-out ran out while the queue was full.
    case EAGAIN:
    case ETIMEDOUT:
      return Fail(ErrorKind::Timeout, "the service is busy with other clients (" + endpoint + ")");
    default:
      return Fail(ErrorKind::Io, Describe(endpoint, error));
  }
}

bool Connection::Send(std::span<const std::uint8_t> request) {
  // A LocalFile that was never opened adds no control data, so this is a plain send.
  return SendWithFile(request, LocalFile{});
}

bool Connection::SendWithFile(std::span<const std::uint8_t> request, const LocalFile& file) {
  if (fd_ < 0) return Fail(ErrorKind::Closed, "not connected");
  iovec part{const_cast<std::uint8_t*>(request.data()), request.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  // The descriptor rides on the same record as the request, so the service
  // never sees one without the other.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  // The kernel gives the receiver its own descriptor for the same open file; the caller keeps and
  // closes this one.
  if (file.IsOpen()) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    const int passed = file.Fd();
    std::memcpy(CMSG_DATA(header), &passed, sizeof passed);
  }
  ssize_t n;
  do {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and by default end
    // the whole process.
    n = sendmsg(fd_, &message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(request.size())) return true;
  if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
    if (std::string refusal; PendingRefusal(fd_, refusal)) {
      return Fail(ErrorKind::AccessDenied, refusal);
    }
    return Fail(ErrorKind::Closed, "the service closed the connection");
  }
  return Fail(ErrorKind::Io, n < 0 ? Describe("send", errno) : "send: request cut short");
}

bool Connection::Receive(std::vector<std::uint8_t>& reply, std::chrono::milliseconds timeout,
                         const Tick& tick, std::chrono::milliseconds tickEvery) {
  using Clock = std::chrono::steady_clock;
  reply.clear();
  if (fd_ < 0) return Fail(ErrorKind::Closed, "not connected");
  const Clock::time_point start = Clock::now();
  for (;;) {
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (waited >= timeout) return Fail(ErrorKind::Timeout, "no reply from the service");
    // Both values are whole milliseconds and waited is below timeout, so the slice is at least 1
    // ms. With a timeout of 5000, ticks every 1000 and 4300 waited, the last slice is 700.
    auto slice = timeout - waited;
    if (tick && slice > tickEvery) slice = tickEvery;
    pollfd entry{fd_, POLLIN, 0};
    int ready = poll(&entry, 1, static_cast<int>(slice.count()));
    if (ready < 0 && errno != EINTR) return Fail(ErrorKind::Io, Describe("poll", errno));
    // An interrupted poll is treated like an expired slice, so a tick can come early. The time
    // left is worked out from start again, so signals do not lengthen the wait.
    if (ready <= 0) {
      if (tick) {
        tick(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
      }
      continue;
    }
    std::uint8_t buffer[kReceiveSize];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != ECONNRESET) return Fail(ErrorKind::Io, Describe("recv", errno));
    // A reset is reported before a refusal that still waits to be read.
    if (std::string refusal; n < 0 && PendingRefusal(fd_, refusal)) {
      return Fail(ErrorKind::AccessDenied, refusal);
    }
    if (n <= 0) return Fail(ErrorKind::Closed, "the service closed the connection");
    if (std::string refusal; NotAllowedText(buffer, static_cast<std::size_t>(n), refusal)) {
      return Fail(ErrorKind::AccessDenied, refusal);
    }
    // A reply of kReceiveSize bytes marks an over-long one; the kernel has dropped whatever
    // followed in that record.
    reply.assign(buffer, buffer + n);
    return true;
  }
}

std::string FirmwareRequestPath(const std::string& path, std::string& error) {
  std::error_code code;
  // Gives an absolute path with symbolic links resolved, and fails when the file does not exist.
  // On failure the result is empty and error is set; on success error is left untouched.
  std::string full = std::filesystem::canonical(path, code).string();
  if (code) error = code.message();
  return code ? std::string() : full;
}

void LocalFile::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool LocalFile::Open(const std::string& path, std::string& error) {
  Close();
  // Without blocking, so that a FIFO or a device answers at once instead of
  // holding the caller.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = "file cannot be opened (" + std::string(std::strerror(errno)) + ")";
    return false;
  }
  struct stat status {};
  // Checking the open descriptor, not the path, ensures that the file examined is the one read
  // later, even if the name is changed in between.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    error = "not a regular file";
    return false;
  }
  if (static_cast<std::uint64_t>(status.st_size) > kMaxSize) {
    close(fd);
    error = "larger than 4 MiB";
    return false;
  }
  // Stored only after the checks pass, so a failed Open leaves the object closed.
  fd_ = fd;
  return true;
}

bool LocalFile::ReadAll(std::string& text, std::string& error) {
  text.clear();
  if (fd_ < 0) {
    error = "file not open";
    return false;
  }
  // pread leaves the shared file position where it was, at the start, for
  // the service that reads the same open file after us.
  char buffer[16384];
  off_t at = 0;
  for (;;) {
    const ssize_t n = pread(fd_, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "file cannot be read (" + std::string(std::strerror(errno)) + ")";
      return false;
    }
    // Zero bytes means end of file, so an empty file succeeds with empty text.
    if (n == 0) return true;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
    // Checked again because the file may have grown since Open. On this failure text keeps what
    // was read so far.
    if (text.size() > kMaxSize) {
      error = "larger than 4 MiB";
      return false;
    }
  }
}

}  // namespace halcy::client
