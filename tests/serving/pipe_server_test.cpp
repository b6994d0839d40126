/*
 * Runs a PipeServer behind its real Unix socket and checks the exact bytes, silences and files
 * that result. The fixture stacks a temporary directory, a device registry, a request handler and
 * the server; a test starts the server loop on a second thread, talks to it as a client, and
 * teardown stops and joins it. Message traffic and client slots come first, then stopping, then
 * what Listen accepts at the socket path. Several path tests build a PipeServer by hand without a
 * thread, because Listen reports failure directly.
 */
#include "serving/pipe_server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "halcy_client.h"
#include "hidsim.h"
#include "registry/device_registry.h"
#include "serving/request_handler.h"
#include "support/socket_client.h"
#include "support/test_device.h"

namespace halcy {
namespace {

using client::Connection;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bytes = std::vector<std::uint8_t>;

// A request starts with 7 bytes: a four-byte device id, a two-byte kind with the low byte first,
// and the command. This one is id 0, kind 1, command 15.
const Bytes kVersionRequest = {0, 0, 0, 0, 1, 0, 15};
// Replies have a 7-byte header too, ending in the status, here 1. The 16 payload bytes after it
// make 23 in all.
const Bytes kVersionReply = {0, 0, 0, 0, 0, 0, 1, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes kInfoListRequest = {0, 0, 0, 0, 1, 0, 13};
// The single payload byte is the number of entries, 0.
const Bytes kEmptyInfoList = {0, 0, 0, 0, 0, 0, 1, 0};

// How long a test waits for something that should not happen.
constexpr milliseconds kQuiet{150};
// How long it waits for something that should.
constexpr milliseconds kPatience{5000};

using testing::TempDir;

// A server on its own thread over a registry of test devices.
class PipeServerTest : public ::testing::Test {
 protected:
  // The simulated bus is one instance for the whole process, so keyboards plugged by one test
  // would show up in the next without a reset.
  void SetUp() override { hidsim::Bus::Instance().Reset(); }
  void TearDown() override {
    // The server thread has to be gone before the bus is cleared, or a request could still be
    // running against it.
    StopServer();
    hidsim::Bus::Instance().Reset();
  }

  void StartServer(PipeServerOptions options = {}) {
    // The path is read here, so a test that wants another one changes endpoint_ before calling
    // StartServer.
    server_ = std::make_unique<PipeServer>(handler_, endpoint_, std::move(options));
    // Listening happens on the test's own thread, so clients can connect as soon as StartServer
    // returns, even if the loop has not begun. A failed assertion leaves only this function, with
    // no thread started.
    ASSERT_TRUE(server_->Listen()) << server_->LastError();
    thread_ = std::thread([this] { result_ = server_->RunPipeServer(); });
  }
  void StopServer() {
    // A test may stop the server itself and TearDown then comes here again; the joinable check
    // skips the second join. The join also makes result_ settled and readable from the test
    // thread.
    if (!server_) return;
    server_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  Connection Connect() { return testing::ConnectTo(endpoint_); }
  static Bytes Exchange(Connection& connection, const Bytes& request) {
    return testing::ExchangeOn(connection, request, kPatience);
  }
  static bool Silent(Connection& connection) { return testing::StaysSilent(connection, kQuiet); }

  // Declaration order matters from here on: the endpoint needs the directory, the registry needs
  // the options, and the handler refers to the registry. Destruction runs in reverse, so the
  // server goes before what it uses.
  TempDir dir_;
  std::string endpoint_ = dir_.Path("halcy_pipe");
  std::shared_ptr<testing::TestFactoryOptions> options_ =
      std::make_shared<testing::TestFactoryOptions>();
  DeviceRegistry registry_{testing::MakeTestFactory(options_), testing::kTestTable};
  RequestHandler handler_{registry_};
  std::unique_ptr<PipeServer> server_;
  std::thread thread_;
  // Starts at a value that neither a clean run (0) nor a failed one (-1) gives, so a run that
  // never finished is noticed.
  int result_ = -2;
};

TEST_F(PipeServerTest, AnswersServiceLevelRequestsInOrderOnOneConnection) {
  StartServer();
  Connection client = Connect();
  EXPECT_THAT(Exchange(client, kVersionRequest), ElementsAreArray(kVersionReply));
  EXPECT_THAT(Exchange(client, kInfoListRequest), ElementsAreArray(kEmptyInfoList));
  EXPECT_THAT(Exchange(client, {0, 0, 0, 0, 0, 0, 0}), ElementsAre(0, 0, 0, 0, 0, 0, 0x15, 0));
}

TEST_F(PipeServerTest, RequestWithNoReplyIsFollowedByNormalService) {
  StartServer();
  Connection client = Connect();
  ASSERT_TRUE(client.Send(Bytes{0, 0, 0, 0, 2, 0, 15}));  // kind 2: no reply
  EXPECT_TRUE(Silent(client));
  ASSERT_TRUE(client.Send(Bytes{0, 0, 0}));  // incomplete header: no reply
  EXPECT_TRUE(Silent(client));
  EXPECT_THAT(Exchange(client, kVersionRequest), ElementsAreArray(kVersionReply));
}

TEST_F(PipeServerTest, FullSizeRequestIsTakenAndAnOversizedOneIsDroppedUnanswered) {
  StartServer();
  Connection client = Connect();
  Bytes full = kVersionRequest;
  // Everything past the 7 header bytes is filler, and the reply is the same as for the bare
  // request. 1024 bytes is the largest size taken; the 1025 below is one too many.
  full.resize(1024, 0xAB);
  EXPECT_THAT(Exchange(client, full), ElementsAreArray(kVersionReply));
  Bytes oversized = kVersionRequest;
  oversized.resize(1025, 0xAB);
  ASSERT_TRUE(client.Send(oversized));
  EXPECT_TRUE(Silent(client));
  EXPECT_THAT(Exchange(client, kInfoListRequest), ElementsAreArray(kEmptyInfoList));
}

TEST_F(PipeServerTest, FifthClientWaitsUntilOneOfFourLeaves) {
  StartServer();
  std::vector<Connection> four;
  for (int i = 0; i < kPipeClients; ++i) {
    four.push_back(Connect());
    // A completed exchange proves the client holds a slot; connecting alone would not, since the
    // fifth client below also connects.
    EXPECT_THAT(Exchange(four.back(), kVersionRequest), ElementsAreArray(kVersionReply));
  }
  // The fifth gets in line; its request is read only once a slot is free.
  Connection fifth = Connect();
  ASSERT_TRUE(fifth.Send(kVersionRequest));
  EXPECT_TRUE(Silent(fifth));
  for (Connection& client : four) {
    EXPECT_THAT(Exchange(client, kInfoListRequest), ElementsAreArray(kEmptyInfoList));
  }
  // A slot from the middle is freed, so the waiting client is not merely let in behind the last
  // one.
  four[2].Close();
  Bytes reply;
  ASSERT_TRUE(fifth.Receive(reply, kPatience)) << fifth.Error().text;
  EXPECT_THAT(reply, ElementsAreArray(kVersionReply));
}

TEST_F(PipeServerTest, ClientsThatConnectAndCloseWithoutWritingFreeTheirSlots) {
  StartServer();
  Connection steady = Connect();
  // Three times as many visitors as there are slots: if each one kept its slot, the server would
  // be full long before the loop ends.
  for (int round = 0; round < 3 * kPipeClients; ++round) {
    Connection passing = Connect();
    passing.Close();
    EXPECT_THAT(Exchange(steady, kVersionRequest), ElementsAreArray(kVersionReply));
  }
  // Every slot the passers took is free again: four more fit beside `steady`.
  std::vector<Connection> more;
  // `steady` still holds one slot, so kPipeClients - 1 more fill the server exactly.
  for (int i = 0; i < kPipeClients - 1; ++i) {
    more.push_back(Connect());
    EXPECT_THAT(Exchange(more.back(), kVersionRequest), ElementsAreArray(kVersionReply));
  }
}

TEST_F(PipeServerTest, ClientThatDoesNotReadItsRepliesHoldsUpNobodyElse) {
  StartServer();
  Connection greedy = Connect();
  const int fd = greedy.Fd();
  // Without O_NONBLOCK the send below would block for good once the buffers are full, and the test
  // would hang.
  ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  // Requests without reading until the server has stopped taking them.
  int sent = 0;
  for (;;) {
    if (send(fd, kVersionRequest.data(), kVersionRequest.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(kVersionRequest.size())) {
      ++sent;
      continue;
    }
    ASSERT_EQ(errno, EAGAIN);
    pollfd entry{fd, POLLOUT, 0};
    // A full buffer may only mean that the server is a little behind. The loop ends only when no
    // room appears for the whole 150 ms; otherwise it goes on sending.
    if (poll(&entry, 1, static_cast<int>(kQuiet.count())) == 0) break;
  }
  Connection other = Connect();
  EXPECT_THAT(Exchange(other, kInfoListRequest), ElementsAreArray(kEmptyInfoList));
  // Nothing was lost: one reply per request, in order.
  ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK), 0);
  for (int i = 0; i < sent; ++i) {
    Bytes reply;
    ASSERT_TRUE(greedy.Receive(reply, kPatience)) << "reply " << i << " of " << sent;
    ASSERT_THAT(reply, ElementsAreArray(kVersionReply));
  }
  // The count has to match from both sides: the loop found no reply missing, and this finds none
  // left over.
  EXPECT_TRUE(Silent(greedy));
}

TEST_F(PipeServerTest, StopEndsTheRunAndRemovesTheSocket) {
  StartServer();
  Connection client = Connect();
  EXPECT_THAT(Exchange(client, kVersionRequest), ElementsAreArray(kVersionReply));
  StopServer();
  EXPECT_EQ(result_, 0);
  EXPECT_FALSE(std::filesystem::exists(endpoint_));
  Bytes reply;
  // A client that was connected sees its connection closed, while a newcomer finds no server at
  // all; the two errors are told apart.
  EXPECT_FALSE(client.Receive(reply, kPatience));
  EXPECT_EQ(client.Error().kind, client::ErrorKind::Closed);
  Connection late;
  EXPECT_FALSE(late.Connect(endpoint_));
  EXPECT_EQ(late.Error().kind, client::ErrorKind::NotRunning);
}

TEST_F(PipeServerTest, MissingRuntimeDirectoryIsMade) {
  // One missing directory level is created. The second server's path lacks two, `no` and `such`,
  // and its Listen fails at mkdir.
  endpoint_ = dir_.Path("run/halcy_pipe");
  StartServer();
  Connection client = Connect();
  EXPECT_THAT(Exchange(client, kVersionRequest), ElementsAreArray(kVersionReply));
  PipeServer deeper(handler_, dir_.Path("no/such/halcy_pipe"));
  EXPECT_FALSE(deeper.Listen());
  EXPECT_THAT(deeper.LastError(), ::testing::HasSubstr("mkdir"));
}

TEST_F(PipeServerTest, StopBeforeTheRunEndsItAtOnce) {
  PipeServer server(handler_, endpoint_);
  // A stop given before the run is remembered: the run returns 0 at once, not the -1 that follows
  // a failed Listen, and leaves no socket file.
  server.Stop();
  EXPECT_EQ(server.RunPipeServer(), 0);
  EXPECT_FALSE(std::filesystem::exists(endpoint_));
}

// --- the socket file ---

std::string OwnGroupName() {
  // A numeric group without an entry gives null; the empty name then fails the caller's assertion.
  group* entry = getgrgid(getegid());
  return entry != nullptr ? entry->gr_name : "";
}

TEST_F(PipeServerTest, SocketIsOwnerAndGroupOnlyWithTheUsersGroup) {
  const std::string groupName = OwnGroupName();
  ASSERT_FALSE(groupName.empty());
  // With this mask a plain 0660 would come out as 0640. The mask belongs to the whole process, so
  // it is put back right after StartServer, by which time Listen has made the socket.
  const mode_t oldMask = umask(022);  // would take the group's write bit
  StartServer(PipeServerOptions{groupName});
  umask(oldMask);
  struct stat info {};
  ASSERT_EQ(lstat(endpoint_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0660u);
  EXPECT_EQ(info.st_gid, getegid());
}

TEST_F(PipeServerTest, WithoutTheUsersGroupTheSocketKeepsTheServiceGroup) {
  // An unknown group name is no error: Listen still succeeds, and the mode stays 0660.
  StartServer(PipeServerOptions{"halcy-no-such-group"});
  struct stat info {};
  ASSERT_EQ(lstat(endpoint_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0660u);
  EXPECT_EQ(info.st_gid, getegid());
}

TEST_F(PipeServerTest, FileAtThePathIsLeftAlone) {
  { std::ofstream(endpoint_) << "keep me"; }
  PipeServer server(handler_, endpoint_);
  EXPECT_FALSE(server.Listen());
  EXPECT_THAT(server.LastError(), ::testing::HasSubstr("not a socket"));
  // Running after a failed Listen returns -1 and must not touch the file either, hence the read
  // afterwards.
  EXPECT_EQ(server.RunPipeServer(), -1);
  std::ifstream file(endpoint_);
  std::string text;
  std::getline(file, text);
  EXPECT_EQ(text, "keep me");
}

TEST_F(PipeServerTest, SymbolicLinkAtThePathIsNotFollowed) {
  const std::string target = dir_.Path("elsewhere");
  // The link dangles on purpose: anything that appeared at the target could only have been made
  // through it.
  std::filesystem::create_symlink(target, endpoint_);
  PipeServer server(handler_, endpoint_);
  EXPECT_FALSE(server.Listen());
  EXPECT_TRUE(std::filesystem::is_symlink(endpoint_));
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(PipeServerTest, SocketLeftByAnEndedServerIsReplaced) {
  // A server that died leaves its socket file: bound, closed, never removed.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, endpoint_.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
  ASSERT_TRUE(std::filesystem::is_socket(endpoint_));
  StartServer();
  Connection client = Connect();
  EXPECT_THAT(Exchange(client, kVersionRequest), ElementsAreArray(kVersionReply));
}

TEST_F(PipeServerTest, LiveServerIsNotDisplaced) {
  StartServer();
  PipeServer second(handler_, endpoint_);
  EXPECT_FALSE(second.Listen());
  EXPECT_THAT(second.LastError(), ::testing::HasSubstr("another server"));
  // Connecting by path after the refusal shows that the socket file is still there and still leads
  // to the first server.
  Connection client = Connect();
  EXPECT_THAT(Exchange(client, kVersionRequest), ElementsAreArray(kVersionReply));
}

TEST(PipeEndpointTest, EnvironmentOverridesTheDefault) {
  const char* saved = std::getenv("HALCY_PIPE");
  // Copied because changing the environment may invalidate the pointer from getenv. The pointer
  // itself is later only compared with null, to tell an unset variable from an empty one.
  std::string keep = saved != nullptr ? saved : "";
  unsetenv("HALCY_PIPE");
  EXPECT_EQ(DefaultPipeEndpoint(), "/run/halcy/halcy_pipe");
  setenv("HALCY_PIPE", "/tmp/x/halcy_pipe", 1);
  EXPECT_EQ(DefaultPipeEndpoint(), "/tmp/x/halcy_pipe");
  // An empty value counts as unset and gives the default path.
  setenv("HALCY_PIPE", "", 1);
  EXPECT_EQ(DefaultPipeEndpoint(), "/run/halcy/halcy_pipe");
  if (saved != nullptr) {
    setenv("HALCY_PIPE", keep.c_str(), 1);
  } else {
    unsetenv("HALCY_PIPE");
  }
}

}  // namespace
}  // namespace halcy
