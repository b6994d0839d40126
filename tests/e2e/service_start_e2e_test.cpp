// The production service program's start and hot-plug, seen as systemd and a
// client see them: the notifications it sends, its exit status, its log, its
// socket. hidsim stands in for the system hidapi; a small preloaded shim lets
// a test plug and unplug while the service runs and records whether the
// service touched the keyboards.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "halcy_client.h"
#include "halcy_protocol.h"
#include "support/service_program.h"
#include "support/socket_client.h"

extern char** environ;

namespace halcy::client {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using testing::TempDir;

constexpr milliseconds kQuiet{200};
constexpr milliseconds kPatience{10000};

std::string ReadAll(const std::string& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::trunc);
  file << text;
}

bool WaitUntil(const std::function<bool()>& condition, milliseconds limit = kPatience) {
  const Clock::time_point start = Clock::now();
  while (Clock::now() - start < limit) {
    if (condition()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return condition();
}

// The socket systemd listens on for a Type=notify service's messages.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool Ok() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  // Waits for a message that holds `text`; every message read is kept.
  bool WaitFor(const std::string& text, milliseconds limit) {
    const Clock::time_point start = Clock::now();
    for (;;) {
      for (const std::string& m : messages_) {
        if (m.find(text) != std::string::npos) return true;
      }
      const auto left = limit - std::chrono::duration_cast<milliseconds>(Clock::now() - start);
      if (left.count() <= 0) return false;
      pollfd fds{fd_, POLLIN, 0};
      if (poll(&fds, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) messages_.emplace_back(buffer, static_cast<std::size_t>(n));
    }
  }
  std::string All() const {
    std::string all;
    for (const std::string& m : messages_) all += m + "|";
    return all;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> messages_;
};

// The service program with three emulated keyboards, the shim, and its
// output (both streams) in a file.
class ServiceRun {
 public:
  ServiceRun(const TempDir& dir, const std::string& endpoint, const std::string& tag,
             const std::string& notifySocket = "")
      : outputPath_(dir.Path(tag + ".out")),
        tracePath_(dir.Path(tag + ".trace")),
        pluggedPath_(dir.Path(tag + ".plugged")) {
    WriteAll(pluggedPath_, "");
    std::vector<std::string> settings = {
        "HALCY_PIPE=" + endpoint,
        // Remembered lighting stays in the test's directory, not the machine's.
        "HALCY_STATE_DIR=" + dir.Path(tag + ".state"), "HIDSIM_DEVICES=alto,basso,corvo",
        std::string("LD_PRELOAD=") + HALCY_E2E_SHIM + " " + HALCY_E2E_HIDSIM,
        "HIDSIM_E2E_TRACE=" + tracePath_, "HIDSIM_E2E_PLUGGED=" + pluggedPath_};
    if (!notifySocket.empty()) settings.push_back("NOTIFY_SOCKET=" + notifySocket);
    pid_ = testing::SpawnProgram(HALCY_E2E_SERVICE, settings, {"JOURNAL_STREAM", "NOTIFY_SOCKET"},
                                 outputPath_);
  }
  ~ServiceRun() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool Started() const { return pid_ > 0; }
  // The wait status once the process has ended by itself within `limit`.
  std::optional<int> WaitForExit(milliseconds limit) {
    WaitUntil(
        [&] {
          int status = 0;
          if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
          return status_.has_value();
        },
        limit);
    return status_;
  }
  std::optional<int> Terminate(milliseconds limit) {
    kill(pid_, SIGTERM);
    return WaitForExit(limit);
  }
  std::string Output() const { return ReadAll(outputPath_); }
  // One line per hid_enumerate and hid_open_path the service made.
  std::string Trace() const { return ReadAll(tracePath_); }
  // The extra devices, one model name a line (" noaccess": opens fail with
  // EACCES); takes effect at the service's next scan.
  void SetPlugged(const std::string& lines) const { WriteAll(pluggedPath_, lines); }

 private:
  std::string outputPath_;
  std::string tracePath_;
  std::string pluggedPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::optional<std::vector<KeyboardInfo>> InfoList(const std::string& endpoint) {
  Connection client;
  std::vector<std::uint8_t> bytes;
  if (!client.Connect(endpoint) ||
      !client.Exchange(BuildRequest(0, Command, kCommandDeviceInfoList), bytes, kPatience)) {
    return std::nullopt;
  }
  auto reply = ParseReply(bytes);
  if (!reply) return std::nullopt;
  return ParseInfoList(*reply);
}

bool AllModelsBuilt() {
  return HALCY_E2E_HAVE_ALTO && HALCY_E2E_HAVE_BASSO && HALCY_E2E_HAVE_CORVO;
}

class ServiceStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(HALCY_E2E_SERVICE).empty()) {
      GTEST_SKIP() << "the service program Halcy_Tovi-Service is not part of this build";
    }
  }
  TempDir dir_;
};

// systemd hears READY=1 only once the socket exists and the first scan is
// done: the first request after it sees every keyboard, every time.
TEST_F(ServiceStartTest, FirstListAfterReadyHoldsAllThreeKeyboardsFiftyTimesInARow) {
  if (!AllModelsBuilt()) GTEST_SKIP() << "not every model is part of this build";
  const std::string endpoint = dir_.Path("halcy_pipe");
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE("start " + std::to_string(run));
    NotifySocket notify(dir_.Path("notify"));
    ASSERT_TRUE(notify.Ok());
    ServiceRun service(dir_, endpoint, "run", notify.Path());
    ASSERT_TRUE(service.Started());
    ASSERT_TRUE(notify.WaitFor("READY=1", kPatience)) << notify.All() << service.Output();
    auto list = InfoList(endpoint);
    ASSERT_TRUE(list) << "no answer right after READY=1\n" << service.Output();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].model, Model::Alto);
    EXPECT_EQ((*list)[1].model, Model::Basso);
    EXPECT_EQ((*list)[2].model, Model::Corvo);
    std::optional<int> status = service.Terminate(kPatience);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << service.Output();
  }
}

// An endpoint that cannot be made: the reason with the path and the
// system's text in the log, no READY=1, the errno as exit status and in
// systemd's status line, and not one keyboard enumerated or opened.
TEST_F(ServiceStartTest, EndpointThatCannotBeMadeEndsTheServiceWithTheReasonAndItsCode) {
  struct Case {
    const char* name;
    // Makes the situation; returns the endpoint to give the service.
    std::function<std::string(const TempDir&)> prepare;
    int code;
    // What the reason names besides the system's text.
    std::string (*names)(const std::string& endpoint);
  };
  auto itself = [](const std::string& endpoint) { return endpoint; };
  std::optional<ServiceRun> first;
  const Case cases[] = {
      {"regular file",
       [](const TempDir& d) {
         WriteAll(d.Path("file"), "not a socket");
         return d.Path("file");
       },
       ENOTSOCK, itself},
      {"path too long", [](const TempDir& d) { return d.Path(std::string(110, 'x')); },
       ENAMETOOLONG, itself},
      {"dangling symlink",
       [](const TempDir& d) {
         std::filesystem::create_symlink(d.Path("nowhere"), d.Path("link"));
         return d.Path("link");
       },
       ENOTSOCK, itself},
      {"directory not creatable",
       [](const TempDir& d) { return d.Path("missing/deeper/halcy_pipe"); }, ENOENT,
       [](const std::string& endpoint) {
         return "mkdir " + endpoint.substr(0, endpoint.rfind('/'));
       }},
      {"second instance",
       [&first](const TempDir& d) {
         first.emplace(d, d.Path("halcy_pipe"), "first");
         WaitUntil([&] { return InfoList(d.Path("halcy_pipe")).has_value(); });
         return d.Path("halcy_pipe");
       },
       EADDRINUSE, itself},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string endpoint = c.prepare(dir);
    NotifySocket notify(dir.Path("notify"));
    ServiceRun service(dir, endpoint, "failing", notify.Path());
    ASSERT_TRUE(service.Started());
    std::optional<int> status = service.WaitForExit(kPatience);
    ASSERT_TRUE(status) << "still running with an endpoint it cannot make";
    const std::string output = service.Output();
    EXPECT_TRUE(WIFEXITED(*status)) << output;
    EXPECT_EQ(WEXITSTATUS(*status), c.code) << output;
    EXPECT_THAT(output, HasSubstr("Pipe server: "));
    EXPECT_THAT(output, HasSubstr(c.names(endpoint)));
    EXPECT_THAT(output, HasSubstr(std::strerror(c.code)));
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x", c.code);
    EXPECT_THAT(output, HasSubstr(std::string("Service Start failed w/err ") + code));
    notify.WaitFor("STATUS=Stopped", kQuiet);
    EXPECT_THAT(notify.All(), HasSubstr(std::string("STATUS=Stopped w/err ") + code));
    EXPECT_THAT(notify.All(), Not(HasSubstr("READY=1")));
    EXPECT_EQ(service.Trace(), "") << "the keyboards were touched";
    if (first) {
      // The first instance keeps its socket and its clients.
      auto list = InfoList(endpoint);
      ASSERT_TRUE(list);
      EXPECT_EQ(list->size(), 3u);
      first.reset();
    }
  }
}

// MurmurHash2 with seed 0, as udev hashes the subsystem for the socket
// filters of its monitors.
std::uint32_t UdevStringHash(const std::string& text) {
  constexpr std::uint32_t m = 0x5bd1e995;
  std::uint32_t h = static_cast<std::uint32_t>(text.size());
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t len = text.size();
  while (len >= 4) {
    std::uint32_t k =
        data[0] | data[1] << 8 | data[2] << 16 | static_cast<std::uint32_t>(data[3]) << 24;
    k *= m;
    k ^= k >> 24;
    k *= m;
    h *= m;
    h ^= k;
    data += 4;
    len -= 4;
  }
  switch (len) {
    case 3:
      h ^= data[2] << 16;
      [[fallthrough]];
    case 2:
      h ^= data[1] << 8;
      [[fallthrough]];
    case 1:
      h ^= data[0];
      h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

// A hidraw event as udev sends it to its monitors, on the netlink group they
// listen to. Needs root; false (with the reason) when it cannot be sent.
bool SendUdevEvent(const std::string& action, int seqnum, std::string& error) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) {
    error = std::string("netlink socket: ") + std::strerror(errno);
    return false;
  }
  std::string properties;
  for (const std::string& p :
       {"ACTION=" + action, std::string("DEVPATH=/devices/virtual/hidraw/hidraw90"),
        std::string("SUBSYSTEM=hidraw"), std::string("DEVNAME=/dev/hidraw90"),
        "SEQNUM=" + std::to_string(seqnum), std::string("MAJOR=240"), std::string("MINOR=90")}) {
    properties += p;
    properties.push_back('\0');
  }
  struct Header {
    char prefix[8];
    std::uint32_t magic;
    std::uint32_t headerSize;
    std::uint32_t propertiesOffset;
    std::uint32_t propertiesLength;
    std::uint32_t subsystemHash;
    std::uint32_t devtypeHash;
    std::uint32_t tagBloomHigh;
    std::uint32_t tagBloomLow;
  } header{};
  std::memcpy(header.prefix, "libudev", 8);
  header.magic = htonl(0xfeedcafe);
  header.headerSize = sizeof header;
  header.propertiesOffset = sizeof header;
  header.propertiesLength = static_cast<std::uint32_t>(properties.size());
  header.subsystemHash = htonl(UdevStringHash("hidraw"));
  iovec parts[2] = {{&header, sizeof header}, {properties.data(), properties.size()}};
  sockaddr_nl udevGroup{};
  udevGroup.nl_family = AF_NETLINK;
  udevGroup.nl_groups = 2;
  msghdr message{};
  message.msg_name = &udevGroup;
  message.msg_namelen = sizeof udevGroup;
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  const bool sent = sendmsg(fd, &message, 0) >= 0;
  if (!sent) error = std::string("sendmsg to the udev group: ") + std::strerror(errno);
  close(fd);
  return sent;
}

// Through the real udev monitor of the real program: a keyboard plugged
// while the service runs is listed after udev's event and not before; one
// unplugged is dropped; one whose node the service may not open yet is
// listed once udev has applied the rules to it again ("change").
TEST_F(ServiceStartTest, HotPlugThroughTheWatcherListsAndDropsKeyboards) {
  if (!AllModelsBuilt()) GTEST_SKIP() << "not every model is part of this build";
  if (geteuid() != 0) GTEST_SKIP() << "sending on udev's netlink group needs root";
  const std::string endpoint = dir_.Path("halcy_pipe");
  NotifySocket notify(dir_.Path("notify"));
  ServiceRun service(dir_, endpoint, "hotplug", notify.Path());
  ASSERT_TRUE(service.Started());
  ASSERT_TRUE(notify.WaitFor("READY=1", kPatience)) << service.Output();
  auto count = [&] {
    auto list = InfoList(endpoint);
    return list ? list->size() : 0u;
  };
  ASSERT_EQ(count(), 3u);
  int seqnum = 1000;
  std::string error;

  // Plugged: nothing changes until udev says so.
  service.SetPlugged("corvo\n");
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(count(), 3u) << "a scan ran without an event";
  if (!SendUdevEvent("add", ++seqnum, error)) GTEST_SKIP() << error;
  ASSERT_TRUE(WaitUntil([&] { return count() == 4; })) << service.Output();
  auto list = InfoList(endpoint);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->back().model, Model::Corvo);
  EXPECT_EQ(list->back().deviceId, 0xFFFFFE03u);

  // Unplugged: dropped at the removal.
  service.SetPlugged("");
  ASSERT_TRUE(SendUdevEvent("remove", ++seqnum, error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return count() == 3; })) << service.Output();

  // Plugged before udev gave the node the service's group: the open fails
  // with EACCES; udev's "change" after the rules came (udevadm trigger) lists it.
  auto opensOfTheExtra = [&] {
    const std::string trace = service.Trace();
    const std::string line = "hid_open_path hidsim/corvo10";
    std::size_t n = 0;
    for (std::size_t at = trace.find(line); at != std::string::npos;
         at = trace.find(line, at + 1)) {
      ++n;
    }
    return n;
  };
  const std::size_t opensBefore = opensOfTheExtra();
  service.SetPlugged("corvo noaccess\n");
  ASSERT_TRUE(SendUdevEvent("add", ++seqnum, error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return opensOfTheExtra() > opensBefore; })) << service.Trace();
  EXPECT_EQ(count(), 3u);
  service.SetPlugged("corvo\n");
  ASSERT_TRUE(SendUdevEvent("change", ++seqnum, error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return count() == 4; })) << service.Output();

  std::optional<int> status = service.Terminate(kPatience);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << service.Output();
}

}  // namespace
}  // namespace halcy::client
