// Who may do what through the socket: the firmware file is read with the
// client's rights, the socket admits its group only and is made only in a
// directory nobody else may change, and idle connections cannot lock others
// out. Other users are forked children that take another uid.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "devices/driver_settings.h"
#include "halcy_client.h"
#include "hidsim.h"
#include "models/model_list.h"
#include "registry/device_registry.h"
#include "serving/pipe_server.h"
#include "serving/request_handler.h"
#include "support/socket_client.h"

namespace halcy {
namespace {

using client::Connection;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

// Upper bound on waiting. The polls and loops here end as soon as what they wait for arrives, so
// its length is spent only when something goes wrong.
constexpr milliseconds kPatience{5000};
constexpr uid_t kClientUid = 4244;
constexpr uid_t kServiceUid = 4243;
// The number also stands as text in the "owned by uid 4245" case of SocketDirectoryTest, so the
// two must change together.
constexpr uid_t kStrangerUid = 4245;

const Bytes kVersionRequest = {0, 0, 0, 0, 1, 0, 15};
// Compared as a whole, so a reply of another length, or with a single different byte, counts as no
// answer.
const Bytes kVersionReply = {0, 0, 0, 0, 0, 0, 1, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Two Intel HEX records: four data bytes 01 02 03 04 at address 0, then the end record. The
// checksum brings the byte sum to zero: 04+01+02+03+04 is 0E, and 0E+F2 is 100, whose low byte is
// 00.
const char kGoodHex[] = ":0400000001020304F2\n:00000001FF\n";

// The group the socket is given; any group the system has will do.
gid_t UsersGroup() {
  // A missing group becomes -1, which both socket fixtures test for in order to skip rather than
  // fail.
  group* entry = getgrnam("users");
  return entry != nullptr ? entry->gr_gid : static_cast<gid_t>(-1);
}

// Builds eight header bytes followed by the path without a terminator. The last header byte holds
// the path's length, so a path must not exceed 255 bytes. "/dev/zero" gives a length of 9 and a
// record of 17 bytes.
Bytes FirmwareRequest(const std::string& path) {
  Bytes request = {0x00, 0xFE, 0xFF, 0xFF,
                   0x01, 0x00, 0xF0, static_cast<std::uint8_t>(path.size())};
  for (char c : path) request.push_back(static_cast<std::uint8_t>(c));
  return request;
}

// Plain socket calls, usable in a forked child.
int ConnectRaw(const std::string& path) {
  // SOCK_SEQPACKET keeps record boundaries: one send is one request, and one recv yields one whole
  // reply.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and the copy stops one byte short of the field, so the name stays
  // terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved before close, which may overwrite errno. It is returned negated, so a refusal with
    // EACCES comes back as -13 and cannot be mistaken for a descriptor.
    const int error = errno;
    close(fd);
    return -error;
  }
  return fd;
}

// One request record, with `passed` as its SCM_RIGHTS descriptor when >= 0.
bool SendRecord(int socketFd, const Bytes& bytes, int passed = -1) {
  // iovec has no const form; sendmsg only reads through the pointer.
  iovec part{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  // The buffer is accessed as a cmsghdr, so it needs that type's alignment, which a plain char
  // array does not promise. CMSG_SPACE counts the trailing padding, whereas CMSG_LEN below leaves
  // it out.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (passed >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passed, sizeof passed);
  }
  // With MSG_NOSIGNAL a connection the server has closed makes this return false instead of
  // killing the process with SIGPIPE.
  return sendmsg(socketFd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Returns an empty vector for a timeout, an error and a closed connection alike; callers treat
// them all as no reply.
Bytes ReceiveRecord(int socketFd) {
  pollfd entry{socketFd, POLLIN, 0};
  if (poll(&entry, 1, static_cast<int>(kPatience.count())) != 1) return {};
  std::uint8_t buffer[1024];
  // On a record socket, bytes beyond the buffer would be dropped, so replies read here must fit in
  // 1024 bytes.
  const ssize_t n = recv(socketFd, buffer, sizeof buffer, 0);
  return n > 0 ? Bytes(buffer, buffer + n) : Bytes{};
}

// The Alto's result byte for a firmware request; -1 for no reply.
int FlashResult(int socketFd, const std::string& path, int passed = -1) {
  if (!SendRecord(socketFd, FirmwareRequest(path), passed)) return -1;
  const Bytes reply = ReceiveRecord(socketFd);
  // The result byte is unsigned, so -1 cannot collide with one. Returned from a RunAs body, -1
  // arrives as exit code 255.
  return reply.size() == 8 && reply[6] == StatusResult ? reply[7] : -1;
}

// Runs `body` in a child as another user; its return value is the exit code.
int RunAs(uid_t uid, std::vector<gid_t> groups, const std::function<int()>& body) {
  // The child holds a copy of the calling thread only. A server thread goes on running in the
  // parent and answers what the child sends.
  const pid_t pid = fork();
  if (pid == 0) {
    // Groups and gid are changed first, while the process is still root; after the uid is given up
    // these calls would be refused. Setting real, effective and saved ids together leaves no way
    // back. The primary gid takes the uid's number, so membership of "users" can come from
    // `groups` alone.
    if (setgroups(groups.size(), groups.data()) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      _exit(120);
    }
    // _exit skips static destructors and the flushing of stdio buffers copied from the parent.
    // Only the low eight bits of the value reach the parent.
    _exit(body());
  }
  int status = 0;
  // A child ended by a signal has no exit code and is reported as -1, like a failed fork.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Sets the mode with chmod, so the umask has no say in it. A failed ASSERT returns from this
// helper only: the calling test is marked failed but continues.
void Own(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void WriteText(const std::string& path, const std::string& text) {
  // The temporary stream is destroyed at the end of the statement, so the text is in the file
  // before the caller changes its owner or mode.
  std::ofstream(path, std::ios::binary) << text;
}

// A service of real drivers over an emulated Alto, its socket given the
// users' group, in a directory others may enter but not change.
class ClientFileTest : public ::testing::Test {
 protected:
  // A skip here leaves out the test body, but TearDown still runs, so it has to cope with a server
  // and thread that were never made.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    if (UsersGroup() == static_cast<gid_t>(-1)) GTEST_SKIP() << "no group 'users'";
    // The bus is one instance for the whole process, so devices plugged in by an earlier test must
    // be cleared first.
    hidsim::Bus::Instance().Reset();
    alto_ = hidsim::Bus::MakeDevice("alto", 0);
    hidsim::Bus::Instance().Plug(alto_);
    registry_.RescanDevices();
    ASSERT_EQ(registry_.SnapshotDevices().size(), 1u);
    // Must come before Listen, which refuses a directory that others may change.
    Own(dir_.Path(""), 0, 0, 0755);
    server_ =
        std::make_unique<PipeServer>(handler_, endpoint_, PipeServerOptions{.group = "users"});
    // Listening is finished before the thread starts, so the socket exists by the time a test body
    // connects.
    ASSERT_TRUE(server_->Listen()) << server_->LastError();
    thread_ = std::thread([this] { server_->RunPipeServer(); });
  }
  void TearDown() override {
    // Stop comes before join, because the thread is inside RunPipeServer until told to end.
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
    hidsim::Bus::Instance().Reset();
  }

  static DriverSettings Settings() {
    DriverSettings settings;
    // No pause between firmware steps, so flashing tests do not wait.
    settings.altoFirmwarePause = milliseconds(0);
    return settings;
  }

  // Declaration order matters: endpoint_ is built from dir_, handler_ refers to registry_, and
  // server_ refers to handler_. Members are destroyed in reverse, so each outlives what uses it.
  testing::TempDir dir_;
  std::string endpoint_ = dir_.Path("halcy_pipe");
  std::shared_ptr<hidsim::Device> alto_;
  DeviceRegistry registry_{MakeDeviceFactory(Settings())};
  RequestHandler handler_{registry_};
  std::unique_ptr<PipeServer> server_;
  std::thread thread_;
};

TEST_F(ClientFileTest, FilesThatAreNoBoundedReadableFileAreRefusedAtOnceWhileOthersAreServed) {
  const std::string fifo = dir_.Path("fifo.hex");
  const std::string folder = dir_.Path("folder.hex");
  const std::string huge = dir_.Path("huge.hex");
  const std::string secret = dir_.Path("secret.hex");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  // mkfifo's mode is cut by the umask. Setting it again makes sure permissions are not why the
  // FIFO is refused.
  ASSERT_EQ(chmod(fifo.c_str(), 0666), 0);
  std::filesystem::create_directory(folder);
  WriteText(huge, "");
  // Extends the file to one byte over the limit without writing its contents.
  std::filesystem::resize_file(huge, kMaxClientFileSize + 1);
  Own(huge, kClientUid, kClientUid, 0644);
  WriteText(secret, kGoodHex);
  Own(secret, 0, 0, 0600);

  // Taken after the device scan, so any reports sent during setup do not count as flashing.
  const int sentBefore = alto_->CallCount(hidsim::Call::SendFeatureReport);
  // Another client keeps asking throughout.
  std::atomic<bool> asking{true};
  // Atomic because the other thread increments it while this one reads it.
  std::atomic<int> answered{0};
  std::thread other([&] {
    Connection connection = testing::ConnectTo(endpoint_);
    while (asking) {
      if (testing::ExchangeOn(connection, kVersionRequest, kPatience) == kVersionReply) ++answered;
    }
  });

  const std::vector<std::string> paths = {fifo, folder, "/dev/zero", huge, secret};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(RunAs(kClientUid, {UsersGroup()},
                    [&] {
                      const int fd = ConnectRaw(endpoint_);
                      return fd < 0 ? 100 : FlashResult(fd, paths[i]);
                    }),
              FirmwareCannotOpen)
        << paths[i];
  }
  // The same kinds of file passed as the descriptor.
  for (const std::string& path : {fifo, folder, std::string("/dev/zero"), huge}) {
    // O_NONBLOCK matters for the FIFO: with no writer, a plain open for reading would hang the
    // test here. The secret file is left out of this list because this process opens as root and
    // would succeed.
    const int passed = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(passed, 0) << path;
    const int fd = ConnectRaw(endpoint_);
    EXPECT_EQ(FlashResult(fd, path, passed), FirmwareCannotOpen) << path;
    close(fd);
    close(passed);
  }
  // Counting restarts after all the refusals. With 40 answers so far the loop waits for 43,
  // showing that the server still answers the other client afterwards.
  const int before = answered;
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (answered < before + 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_GE(answered, before + 3);
  // The other thread loops until this is cleared, so it must come before the join.
  asking = false;
  other.join();
  EXPECT_EQ(alto_->CallCount(hidsim::Call::SendFeatureReport), sentBefore) << "nothing was flashed";
}

TEST_F(ClientFileTest, FileOnlyTheClientMayReadIsFlashedByPathAndByDescriptor) {
  const std::string mine = dir_.Path("mine.hex");
  WriteText(mine, kGoodHex);
  Own(mine, kClientUid, kClientUid, 0600);
  EXPECT_EQ(RunAs(kClientUid, {UsersGroup()},
                  [&] {
                    const int fd = ConnectRaw(endpoint_);
                    return fd < 0 ? 100 : FlashResult(fd, mine);
                  }),
            FirmwareFlashed);
  // With a descriptor the path is only checked for its form, never opened.
  EXPECT_EQ(RunAs(kClientUid, {UsersGroup()},
                  [&] {
                    // Opened after the child has become the client, so the descriptor carries
                    // access the client really had.
                    const int file = open(mine.c_str(), O_RDONLY | O_CLOEXEC);
                    const int fd = ConnectRaw(endpoint_);
                    return fd < 0 || file < 0 ? 100 : FlashResult(fd, "/no/such/file.hex", file);
                  }),
            FirmwareFlashed);
  // A stranger to the file gets 1 by path, as if it did not exist.
  EXPECT_EQ(RunAs(kStrangerUid, {UsersGroup()},
                  [&] {
                    const int fd = ConnectRaw(endpoint_);
                    return fd < 0 ? 100 : FlashResult(fd, mine);
                  }),
            FirmwareCannotOpen);
}

TEST_F(ClientFileTest, SocketAdmitsMembersOfItsGroupOnly) {
  struct stat info {};
  ASSERT_EQ(lstat(endpoint_.c_str(), &info), 0);
  // Connecting to a Unix socket needs write permission on it, so 0660 admits owner and group and
  // gives everyone else EACCES.
  EXPECT_EQ(info.st_mode & 07777, 0660u);
  EXPECT_EQ(info.st_gid, UsersGroup());
  // The uid stays the same in both calls and only the supplementary groups differ, so group
  // membership alone decides the outcome.
  auto versionAs = [&](std::vector<gid_t> groups) {
    return RunAs(kStrangerUid, std::move(groups), [&] {
      const int fd = ConnectRaw(endpoint_);
      if (fd < 0) return -fd == EACCES ? 13 : 100;
      return SendRecord(fd, kVersionRequest) && ReceiveRecord(fd) == kVersionReply ? 0 : 101;
    });
  };
  EXPECT_EQ(versionAs({UsersGroup()}), 0);
  EXPECT_EQ(versionAs({}), EACCES);
}

// A path into the service's own descriptors or working folder would let a
// client read what the service holds open: /proc's links are not followed.
TEST_F(ClientFileTest, ProcLinksIntoTheServiceAreRefused) {
  const std::string hidden = dir_.Path("hidden");
  // The client cannot pass this 0700 folder by name. The descriptor links below lead straight to
  // the file, past the folder.
  ASSERT_EQ(mkdir(hidden.c_str(), 0700), 0);
  const std::string held = hidden + "/held.hex";
  WriteText(held, kGoodHex);
  // The file's own mode lets everyone read it, so that mode cannot be the cause of the refusal.
  Own(held, 0, 0, 0644);
  // The service process holds it open, as it might hold any file.
  const int fd = open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string viaFd = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
  // /proc/self means whichever process resolves it. Opened by the service, which runs in this
  // test's process, it names the descriptor held here.
  const std::string viaSelf = "/proc/self/fd/" + std::to_string(fd);
  for (const std::string& path : {viaFd, viaSelf}) {
    EXPECT_EQ(RunAs(kClientUid, {UsersGroup()},
                    [&] {
                      const int socketFd = ConnectRaw(endpoint_);
                      return socketFd < 0 ? 100 : FlashResult(socketFd, path);
                    }),
              FirmwareCannotOpen)
        << path;
  }
  close(fd);
}

// The service itself runs as another user, which cannot take on the
// client's identity: a path is served only for a file every user could read.
class ClientFileAsServiceAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    if (UsersGroup() == static_cast<gid_t>(-1)) GTEST_SKIP() << "no group 'users'";
    Own(dir_.Path(""), kServiceUid, kServiceUid, 0755);
    // Carries one byte from the child saying whether Listen succeeded, so no test connects before
    // the socket is there.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    service_ = fork();
    if (service_ == 0) {
      // As in RunAs, the uid goes last, since the group calls need root.
      if (setgroups(1, std::vector<gid_t>{UsersGroup()}.data()) != 0 ||
          setresgid(kServiceUid, kServiceUid, kServiceUid) != 0 ||
          setresuid(kServiceUid, kServiceUid, kServiceUid) != 0) {
        _exit(120);
      }
      // The emulated bus lives in process memory, so the device is plugged in and scanned in the
      // child that serves it.
      hidsim::Bus::Instance().Reset();
      hidsim::Bus::Instance().Plug(hidsim::Bus::MakeDevice("alto", 0));
      DriverSettings settings;
      settings.altoFirmwarePause = milliseconds(0);
      DeviceRegistry registry(MakeDeviceFactory(settings));
      registry.RescanDevices();
      RequestHandler handler(registry);
      PipeServer server(handler, endpoint_, PipeServerOptions{.group = "users"});
      const char ok = server.Listen() ? 1 : 0;
      [[maybe_unused]] ssize_t n = write(ready[1], &ok, 1);
      if (ok) server.RunPipeServer();
      _exit(0);
    }
    // With the parent's write end closed, a child that dies before reporting makes the read return
    // 0. Left open, it would make the read wait forever.
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 1);
  }
  void TearDown() override {
    // service_ is still -1 if SetUp skipped, and kill with -1 would signal every process the test
    // may signal.
    if (service_ > 0) {
      // The server object exists only in the child, so Stop cannot be called from here; waitpid
      // then reaps the process.
      kill(service_, SIGKILL);
      waitpid(service_, nullptr, 0);
    }
  }
  int FlashAsClient(const std::string& path, bool passFile) {
    return RunAs(kClientUid, {UsersGroup()}, [&] {
      // -1 also means "no descriptor" to SendRecord, so one call covers both ways of sending.
      const int file = passFile ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
      const int fd = ConnectRaw(endpoint_);
      return fd < 0 || (passFile && file < 0) ? 100 : FlashResult(fd, path, file);
    });
  }

  testing::TempDir dir_;
  std::string endpoint_ = dir_.Path("halcy_pipe");
  pid_t service_ = -1;
};

TEST_F(ClientFileAsServiceAccountTest, ServiceOfAnotherUserFlashesFromTheClientsDescriptor) {
  const std::string mine = dir_.Path("mine.hex");
  WriteText(mine, kGoodHex);
  Own(mine, kClientUid, kClientUid, 0600);
  struct stat info {};
  ASSERT_EQ(lstat(endpoint_.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kServiceUid);
  EXPECT_EQ(FlashAsClient(mine, true), FirmwareFlashed);
  // By path alone the service would need the client's rights, which an
  // unprivileged service cannot take on; it never uses its own instead.
  EXPECT_EQ(FlashAsClient(mine, false), FirmwareCannotOpen);
}

TEST_F(ClientFileAsServiceAccountTest, PathIsServedOnlyForAFileEveryUserCouldRead) {
  const std::string open = dir_.Path("public.hex");
  WriteText(open, kGoodHex);
  Own(open, kClientUid, kClientUid, 0644);
  // Readable by the service's group, not by everybody.
  const std::string group = dir_.Path("group.hex");
  WriteText(group, kGoodHex);
  // The service's gid has the same number as its uid, so the service itself could read this file.
  // The refusal shows that its own access is not what counts.
  Own(group, 0, kServiceUid, 0640);
  // A world-readable file in a folder others may not search.
  const std::string closed = dir_.Path("closed");
  ASSERT_EQ(mkdir(closed.c_str(), 0750), 0);
  // The service may search this folder through its group while others may not, so the
  // world-readable file inside is still out of reach for everybody.
  Own(closed, kClientUid, kServiceUid, 0750);
  const std::string inside = closed + "/inside.hex";
  WriteText(inside, kGoodHex);
  Own(inside, kClientUid, kClientUid, 0644);
  // A link to the public file, and a folder reached through a link.
  const std::string link = dir_.Path("link.hex");
  std::filesystem::create_symlink(open, link);
  const std::string openFolder = dir_.Path("folder");
  ASSERT_EQ(mkdir(openFolder.c_str(), 0755), 0);
  WriteText(openFolder + "/deep.hex", kGoodHex);
  Own(openFolder + "/deep.hex", kClientUid, kClientUid, 0644);
  // Here the link is a folder in the middle of the path, not the last name. The same file is
  // flashed below when reached through the real folder.
  std::filesystem::create_symlink(openFolder, dir_.Path("via"));

  // These two succeed first, which shows that for the linked paths below it is the link that
  // causes the refusal.
  EXPECT_EQ(FlashAsClient(open, false), FirmwareFlashed);
  EXPECT_EQ(FlashAsClient(openFolder + "/deep.hex", false), FirmwareFlashed);
  // The last entry is a relative path, refused although a public file of that name exists in the
  // test's directory.
  for (const std::string& path :
       {group, inside, link, dir_.Path("via/deep.hex"), std::string("public.hex")}) {
    EXPECT_EQ(FlashAsClient(path, false), FirmwareCannotOpen) << path;
  }
}

// --- where the socket may be made ---

struct DirectoryCase {
  // Becomes the suffix of the generated test name, so it may hold only letters, digits and
  // underscores.
  const char* name;
  uid_t owner;
  mode_t mode;
  // A part of the text expected from LastError, so each case must fail for its own reason and not
  // just fail.
  const char* error;
};

class SocketDirectoryTest : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(SocketDirectoryTest, ServiceRefusesADirectoryOthersMayChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
  const DirectoryCase& c = GetParam();
  testing::TempDir dir;
  const std::string run = dir.Path("run");
  ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
  Own(run, c.owner, 0, c.mode);
  // What a user who may write there plants: the socket's name as a link to
  // a file of root's.
  const std::string victim = dir.Path("victim");
  WriteText(victim, "root's");
  ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
  // The link occupies the very name the server is asked to bind.
  std::filesystem::create_symlink(victim, run + "/halcy_pipe");

  DeviceRegistry registry(MakeDeviceFactory(DriverSettings{}));
  RequestHandler handler(registry);
  PipeServer server(handler, run + "/halcy_pipe", PipeServerOptions{.group = "users"});
  EXPECT_FALSE(server.Listen());
  EXPECT_THAT(server.LastError(), HasSubstr(c.error));
  struct stat info {};
  ASSERT_EQ(stat(victim.c_str(), &info), 0);
  // stat follows the link to the victim. A server that set the socket's mode through this name
  // would have changed 0644 here.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  // is_symlink looks at the name itself: the refused Listen must neither remove nor replace what
  // it found there.
  EXPECT_TRUE(std::filesystem::is_symlink(run + "/halcy_pipe"));
}

// The first three directories are refused for their mode or owner. The last one is acceptable, so
// the check gets as far as the planted name and refuses that as no socket.
INSTANTIATE_TEST_SUITE_P(
    Directories, SocketDirectoryTest,
    ::testing::Values(DirectoryCase{"WritableByAll", 0, 0777, "writable by others"},
                      DirectoryCase{"WritableByGroup", 0, 0775, "writable by others"},
                      DirectoryCase{"OwnedByAnotherUser", kStrangerUid, 0755, "owned by uid 4245"},
                      DirectoryCase{"OwnOnly", 0, 0755, "not a socket"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SocketDirectoryLinkTest, DirectoryThatIsALinkIsRefused) {
  testing::TempDir dir;
  const std::string real = dir.Path("real");
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  // The target is an ordinary 0755 directory, so the link is the only thing to object to.
  std::filesystem::create_symlink(real, dir.Path("run"));
  DeviceRegistry registry(MakeDeviceFactory(DriverSettings{}));
  RequestHandler handler(registry);
  PipeServer server(handler, dir.Path("run/halcy_pipe"));
  EXPECT_FALSE(server.Listen());
  EXPECT_THAT(server.LastError(), HasSubstr("not a directory the socket may be made in"));
  // Checked through the real directory, so a socket made by way of the link would be found.
  EXPECT_FALSE(std::filesystem::exists(real + "/halcy_pipe"));
}

// --- idle connections ---

class IdleConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hidsim::Bus::Instance().Reset();
    // The short idle limit of 250 ms lets the tests outlast it with sleeps of 400 and 600 ms.
    server_ = std::make_unique<PipeServer>(
        handler_, endpoint_, PipeServerOptions{.group = "", .idleLimit = milliseconds(250)});
    ASSERT_TRUE(server_->Listen()) << server_->LastError();
    thread_ = std::thread([this] { server_->RunPipeServer(); });
  }
  void TearDown() override {
    server_->Stop();
    thread_.join();
  }
  static bool Answers(Connection& connection) {
    Bytes reply;
    return connection.Exchange(kVersionRequest, reply, kPatience) && reply == kVersionReply;
  }

  testing::TempDir dir_;
  std::string endpoint_ = dir_.Path("halcy_pipe");
  DeviceRegistry registry_{MakeDeviceFactory(DriverSettings{})};
  RequestHandler handler_{registry_};
  std::unique_ptr<PipeServer> server_;
  std::thread thread_;
};

TEST_F(IdleConnectionTest, IdleConnectionMakesRoomOnlyForAClientThatWaits) {
  std::vector<Connection> four;
  // Fills every client slot. The exchange on each connection proves it is being served and not
  // merely queued.
  for (int i = 0; i < kPipeClients; ++i) {
    four.push_back(testing::ConnectTo(endpoint_));
    ASSERT_TRUE(Answers(four.back()));
  }
  // Silent far past the bound, but nobody waits: nobody is closed.
  std::this_thread::sleep_for(milliseconds(600));
  // These exchanges also end the idle spell of all four, so the next sleep has to exceed the limit
  // by itself: 400 ms against 250.
  for (Connection& connection : four) EXPECT_TRUE(Answers(connection));

  std::this_thread::sleep_for(milliseconds(400));
  Connection fifth = testing::ConnectTo(endpoint_);
  EXPECT_TRUE(Answers(fifth));
  int stillServed = 0;
  for (Connection& connection : four) stillServed += Answers(connection);
  // Exactly one connection gives way to one newcomer. With four slots, three of the old clients
  // still answer.
  EXPECT_EQ(stillServed, kPipeClients - 1);
}

TEST_F(IdleConnectionTest, LoneClientIsNeverDisturbed) {
  Connection lone = testing::ConnectTo(endpoint_);
  ASSERT_TRUE(Answers(lone));
  // More than twice the idle limit, with no other client asking for the slot.
  std::this_thread::sleep_for(milliseconds(600));
  EXPECT_TRUE(Answers(lone));
}

TEST_F(IdleConnectionTest, ClientThatKeepsTalkingKeepsItsSlot) {
  std::vector<Connection> four;
  // No exchange is made here, so the fourth connection has been silent from the start.
  for (int i = 0; i < kPipeClients; ++i) four.push_back(testing::ConnectTo(endpoint_));
  Connection fifth = testing::ConnectTo(endpoint_);
  // Sent once, while all slots are taken. The request waits in the socket until the server takes
  // up this connection, so a later round can collect the reply.
  ASSERT_TRUE(fifth.Send(kVersionRequest));
  // The first three talk on; the fourth falls silent and gives way.
  const auto until = std::chrono::steady_clock::now() + kPatience;
  Bytes reply;
  bool fifthServed = false;
  while (!fifthServed && std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Answers(four[i])) << i;
    // The wait is kept to 10 ms so that the first three are heard from again well within the 250
    // ms limit.
    fifthServed = fifth.Receive(reply, milliseconds(10));
  }
  EXPECT_TRUE(fifthServed);
  EXPECT_EQ(reply, kVersionReply);
  // Shows which connection was given up: the silent one, while the three asserted in each round
  // kept answering.
  EXPECT_FALSE(Answers(four[3]));
}

}  // namespace
}  // namespace halcy
