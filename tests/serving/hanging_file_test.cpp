// A firmware file on a file system whose reads never answer, as a hung
// network mount would behave: each request is answered "cannot open" in
// time, and a hundred of them leave the service's threads, descriptors and
// memory where they were. The file system is a small FUSE one of the test's
// own; it claims a file of the largest size a firmware file may have.

#include <gtest/gtest.h>

#ifdef HALCY_TEST_FUSE
#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>
#endif

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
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

using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

#ifdef HALCY_TEST_FUSE

constexpr char kFileName[] = "stuck.hex";
constexpr fuse_ino_t kFileInode = 2;

// Every read is kept unanswered until the file system is taken down.
class StuckFileSystem {
 public:
  bool Mount(const std::string& where) {
    fuse_lowlevel_ops ops{};
    ops.lookup = &Lookup;
    ops.getattr = &GetAttr;
    ops.open = &Open;
    ops.read = &Read;
    char program[] = "halcy-stuck-fs";
    char* argv[] = {program, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    session_ = fuse_session_new(&args, &ops, sizeof ops, this);
    fuse_opt_free_args(&args);
    if (session_ == nullptr || fuse_session_mount(session_, where.c_str()) != 0) return false;
    where_ = where;
    mounted_ = true;
    loop_ = std::thread([this] { fuse_session_loop(session_); });
    return true;
  }
  ~StuckFileSystem() { Unmount(); }

  void AnswerAllWithAnError() {
    std::lock_guard lock(mutex_);
    for (fuse_req_t request : pending_) fuse_reply_err(request, EIO);
    pending_.clear();
  }
  void Unmount() {
    AnswerAllWithAnError();
    if (mounted_) {
      fuse_session_exit(session_);
      // Taken down from outside first: the loop sees it and ends, and only
      // then is the session's descriptor closed.
      umount2(where_.c_str(), MNT_DETACH);
    }
    if (loop_.joinable()) loop_.join();
    if (mounted_) fuse_session_unmount(session_);
    mounted_ = false;
    if (session_ != nullptr) fuse_session_destroy(session_);
    session_ = nullptr;
  }
  std::size_t Pending() {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }
  // The threads whose reads wait, as the kernel names them.
  std::vector<pid_t> Readers() {
    std::lock_guard lock(mutex_);
    return readers_;
  }

 private:
  static struct stat Attributes(fuse_ino_t inode) {
    struct stat info {};
    info.st_ino = inode;
    if (inode == FUSE_ROOT_ID) {
      info.st_mode = S_IFDIR | 0755;
      info.st_nlink = 2;
    } else {
      info.st_mode = S_IFREG | 0644;
      info.st_nlink = 1;
      info.st_size = static_cast<off_t>(kMaxClientFileSize);
    }
    return info;
  }
  static void Lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    if (parent != FUSE_ROOT_ID || std::strcmp(name, kFileName) != 0) {
      fuse_reply_err(request, ENOENT);
      return;
    }
    fuse_entry_param entry{};
    entry.ino = kFileInode;
    entry.attr = Attributes(kFileInode);
    fuse_reply_entry(request, &entry);
  }
  static void GetAttr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
    const struct stat info = Attributes(inode);
    fuse_reply_attr(request, &info, 0);
  }
  static void Open(fuse_req_t request, fuse_ino_t inode, fuse_file_info* file) {
    if (inode != kFileInode) {
      fuse_reply_err(request, EISDIR);
      return;
    }
    file->direct_io = 1;
    fuse_reply_open(request, file);
  }
  static void Read(fuse_req_t request, fuse_ino_t, size_t, off_t, fuse_file_info*) {
    auto* self = static_cast<StuckFileSystem*>(fuse_req_userdata(request));
    std::lock_guard lock(self->mutex_);
    self->pending_.push_back(request);
    self->readers_.push_back(fuse_req_ctx(request)->pid);
  }

  fuse_session* session_ = nullptr;
  std::string where_;
  bool mounted_ = false;
  std::thread loop_;
  std::mutex mutex_;
  std::vector<fuse_req_t> pending_;
  std::vector<pid_t> readers_;
};

// A capability set of one thread of this process, from its status line.
std::uint64_t CapabilitiesOf(pid_t thread, const std::string& set) {
  FILE* status = std::fopen(("/proc/self/task/" + std::to_string(thread) + "/status").c_str(), "r");
  if (status == nullptr) return ~0ull;
  char line[256];
  std::uint64_t value = ~0ull;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, set.c_str(), set.size()) == 0 && line[set.size()] == ':') {
      value = std::strtoull(line + set.size() + 1, nullptr, 16);
    }
  }
  std::fclose(status);
  return value;
}

std::size_t EntriesIn(const char* folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

long ResidentKiB() {
  long pages = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

Bytes FirmwareRequest(const std::string& path) {
  Bytes request = {0x00, 0xFE, 0xFF, 0xFF,
                   0x01, 0x00, 0xF0, static_cast<std::uint8_t>(path.size())};
  for (char c : path) request.push_back(static_cast<std::uint8_t>(c));
  return request;
}

// The result byte of one firmware request on a fresh connection, the file
// passed as a descriptor when `passed` >= 0; -1 for no answer.
int FlashOnce(const std::string& endpoint, const std::string& path, int passed) {
  client::Connection connection;
  if (!connection.Connect(endpoint)) return -1;
  const Bytes request = FirmwareRequest(path);
  iovec part{const_cast<std::uint8_t*>(request.data()), request.size()};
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
  if (sendmsg(connection.Fd(), &message, MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return -1;
  }
  Bytes reply;
  if (!connection.Receive(reply, milliseconds(5000))) return -1;
  return reply.size() == 8 && reply[6] == StatusResult ? reply[7] : -1;
}

#endif

class HangingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef HALCY_TEST_FUSE
    GTEST_SKIP() << "built without libfuse3";
#else
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse to mount with";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
    const std::string mountPoint = dir_.Path("mnt");
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
    fs_ = std::make_unique<StuckFileSystem>();
    if (!fs_->Mount(mountPoint)) GTEST_SKIP() << "cannot mount a FUSE file system here";
    stuck_ = mountPoint + "/" + kFileName;
    hidsim::Bus::Instance().Reset();
    hidsim::Bus::Instance().Plug(hidsim::Bus::MakeDevice("alto", 0));
    registry_.RescanDevices();
    server_ = std::make_unique<PipeServer>(
        handler_, endpoint_, PipeServerOptions{.group = "", .fileDeadline = milliseconds(200)});
    ASSERT_TRUE(server_->Listen()) << server_->LastError();
    serving_ = std::thread([this] { server_->RunPipeServer(); });
#endif
  }
  void TearDown() override {
#ifdef HALCY_TEST_FUSE
    // Once the file system answers, the stuck readers end.
    if (fs_) fs_->AnswerAllWithAnError();
    if (server_) server_->Stop();
    if (serving_.joinable()) serving_.join();
    if (fs_) fs_->Unmount();
    hidsim::Bus::Instance().Reset();
#endif
  }

  testing::TempDir dir_;
  std::string endpoint_ = dir_.Path("halcy_pipe");
  std::string stuck_;
  DeviceRegistry registry_{MakeDeviceFactory(DriverSettings{})};
  RequestHandler handler_{registry_};
#ifdef HALCY_TEST_FUSE
  std::unique_ptr<StuckFileSystem> fs_;
#endif
  std::unique_ptr<PipeServer> server_;
  std::thread serving_;
};

TEST_F(HangingFileTest, ReadsThatNeverAnswerLeaveThreadsDescriptorsAndMemoryFlat) {
#ifdef HALCY_TEST_FUSE
  const std::string& endpoint = endpoint_;
  const std::string& stuck = stuck_;
  StuckFileSystem& fs = *fs_;

  // Warm up: the client slots and the readers exist, each reader stuck.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(FlashOnce(endpoint, stuck, -1), FirmwareCannotOpen);
  const std::size_t threads = EntriesIn("/proc/self/task");
  const std::size_t fds = EntriesIn("/proc/self/fd");
  const long resident = ResidentKiB();

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    int passed = -1;
    if (i % 2 == 1) {
      passed = open(stuck.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(passed, 0);
    }
    EXPECT_EQ(FlashOnce(endpoint, stuck, passed), FirmwareCannotOpen) << i;
    if (passed >= 0) close(passed);
  }
  const auto took =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  const std::size_t threadsAfter = EntriesIn("/proc/self/task");
  const std::size_t fdsAfter = EntriesIn("/proc/self/fd");
  const long residentAfter = ResidentKiB();
  std::printf(
      "100 requests in %lld ms; threads %zu -> %zu, fds %zu -> %zu, RSS %ld -> %ld KiB, "
      "reads left unanswered %zu\n",
      static_cast<long long>(took.count()), threads, threadsAfter, fds, fdsAfter, resident,
      residentAfter, fs.Pending());
  EXPECT_LE(threadsAfter, threads);
  EXPECT_LE(fdsAfter, fds + 2);
  EXPECT_LT(residentAfter - resident, 16 * 1024);
#endif
}

// The thread that opens and reads a client's file keeps no capability but
// the two that let it take on a client's identity, and holds none in effect
// while it reads.
TEST_F(HangingFileTest, TheReaderHoldsNoCapabilityWhileItReads) {
#ifdef HALCY_TEST_FUSE
  EXPECT_EQ(FlashOnce(endpoint_, stuck_, -1), FirmwareCannotOpen);
  const std::vector<pid_t> readers = fs_->Readers();
  ASSERT_EQ(readers.size(), 1u);
  constexpr std::uint64_t kSetUidAndGid = (1ull << 6) | (1ull << 7);
  std::printf("reader CapEff %llx CapPrm %llx\n",
              static_cast<unsigned long long>(CapabilitiesOf(readers[0], "CapEff")),
              static_cast<unsigned long long>(CapabilitiesOf(readers[0], "CapPrm")));
  EXPECT_EQ(CapabilitiesOf(readers[0], "CapEff"), 0u);
  EXPECT_EQ(CapabilitiesOf(readers[0], "CapPrm") & ~kSetUidAndGid, 0u);
  EXPECT_EQ(CapabilitiesOf(readers[0], "CapInh"), 0u);
#endif
}

}  // namespace
}  // namespace halcy
