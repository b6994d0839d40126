// Nothing a client does holds a slot for ever: a reply left unread closes
// the connection after its bound and counts as quiet meanwhile, and while
// clients wait the connection quiet longest gives way, sooner for one that
// never said anything. Bounds are short here; the defaults are seconds.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "devices/driver_settings.h"
#include "halcy_client.h"
#include "models/model_list.h"
#include "registry/device_registry.h"
#include "serving/pipe_server.h"
#include "serving/request_handler.h"
#include "support/socket_client.h"

namespace halcy {
namespace {

using client::Connection;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

const Bytes kVersionRequest = {0, 0, 0, 0, 1, 0, 15};
constexpr milliseconds kPatience{5000};

int ConnectRaw(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends requests until the socket takes no more, reading nothing: the
// service's replies pile up until it can write no further one.
int FloodWithoutReading(int fd) {
  int sent = 0;
  const auto until = Clock::now() + kPatience;
  while (Clock::now() < until) {
    if (send(fd, kVersionRequest.data(), kVersionRequest.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
        static_cast<ssize_t>(kVersionRequest.size())) {
      ++sent;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    // Full both ways once the service stopped reading for a while.
    pollfd out{fd, POLLOUT, 0};
    if (poll(&out, 1, 200) == 0) break;
  }
  return sent;
}

// True when the service closed its end: reading what it sent ends in EOF.
bool ClosedByService(int fd, milliseconds patience) {
  const auto until = Clock::now() + patience;
  std::uint8_t buffer[1024];
  while (Clock::now() < until) {
    pollfd in{fd, POLLIN, 0};
    if (poll(&in, 1, 100) != 1) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN) return true;
  }
  return false;
}

class SlotBoundsTest : public ::testing::Test {
 protected:
  void Start(PipeServerOptions options) {
    options.group = "";
    server_ = std::make_unique<PipeServer>(handler_, endpoint_, options);
    ASSERT_TRUE(server_->Listen()) << server_->LastError();
    thread_ = std::thread([this] { server_->RunPipeServer(); });
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
    for (int fd : raw_) close(fd);
  }
  static bool Answers(Connection& connection, milliseconds patience = kPatience) {
    Bytes reply;
    return connection.Exchange(kVersionRequest, reply, patience) && reply.size() == 23;
  }
  // How long a new client waits for its first answer.
  milliseconds FirstAnswerTakes() {
    const auto start = Clock::now();
    Connection late = testing::ConnectTo(endpoint_);
    EXPECT_TRUE(Answers(late, milliseconds(20000)));
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  }

  testing::TempDir dir_;
  std::string endpoint_ = dir_.Path("halcy_pipe");
  DeviceRegistry registry_{MakeDeviceFactory(DriverSettings{})};
  RequestHandler handler_{registry_};
  std::unique_ptr<PipeServer> server_;
  std::thread thread_;
  std::vector<int> raw_;
};

TEST_F(SlotBoundsTest, ReplyLeftUnreadClosesTheConnectionAfterItsBound) {
  // No waiting client, so only the reply bound can end it.
  Start({.idleLimit = milliseconds(0), .replyLimit = milliseconds(500)});
  const int fd = ConnectRaw(endpoint_);
  ASSERT_GE(fd, 0);
  raw_.push_back(fd);
  EXPECT_GT(FloodWithoutReading(fd), 0);
  // Reading would make room for the reply: the bound passes unread first.
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_TRUE(ClosedByService(fd, kPatience));
  Connection other = testing::ConnectTo(endpoint_);
  EXPECT_TRUE(Answers(other));
}

TEST_F(SlotBoundsTest, ClientsThatDoNotReadGiveWayToAWaitingClient) {
  // The reply bound is far off: the quiet rule alone makes the room.
  Start({.idleLimit = milliseconds(300), .replyLimit = milliseconds(60000)});
  for (int i = 0; i < kPipeClients; ++i) {
    const int fd = ConnectRaw(endpoint_);
    ASSERT_GE(fd, 0);
    raw_.push_back(fd);
    EXPECT_GT(FloodWithoutReading(fd), 0);
  }
  Connection fifth = testing::ConnectTo(endpoint_);
  EXPECT_TRUE(Answers(fifth));
}

TEST_F(SlotBoundsTest, TheConnectionQuietLongestGivesWayFirst) {
  Start({.idleLimit = milliseconds(300), .firstRequestLimit = milliseconds(300)});
  std::vector<Connection> four;
  for (int i = 0; i < kPipeClients; ++i) {
    four.push_back(testing::ConnectTo(endpoint_));
    ASSERT_TRUE(Answers(four.back()));
    std::this_thread::sleep_for(milliseconds(50));
  }
  // All four past the bound; the first has been quiet longest.
  std::this_thread::sleep_for(milliseconds(500));
  Connection fifth = testing::ConnectTo(endpoint_);
  ASSERT_TRUE(Answers(fifth));
  EXPECT_FALSE(Answers(four[0], milliseconds(1000)));
  for (int i = 1; i < kPipeClients; ++i) EXPECT_TRUE(Answers(four[i])) << i;
}

TEST_F(SlotBoundsTest, ConnectionsThatNeverSpeakDoNotHoldUpAClientBehindThem) {
  // A talking client keeps a slot for 5 s of silence; one that never said
  // anything, for a tenth of that.
  Start({.idleLimit = milliseconds(5000), .firstRequestLimit = milliseconds(100)});
  for (int i = 0; i < kPipeClients + 8; ++i) {
    const int fd = ConnectRaw(endpoint_);
    ASSERT_GE(fd, 0);
    raw_.push_back(fd);
  }
  const milliseconds took = FirstAnswerTakes();
  std::printf("client behind %d silent connections answered after %lld ms\n", kPipeClients + 8,
              static_cast<long long>(took.count()));
  // Twelve silent ones at 5 s each, four at a time, would be 15 s.
  EXPECT_LT(took, milliseconds(4000));
}

TEST_F(SlotBoundsTest, ClientsThatTalkWithinTheBoundKeepTheirSlots) {
  Start({.idleLimit = milliseconds(1500), .firstRequestLimit = milliseconds(100)});
  std::vector<Connection> four;
  for (int i = 0; i < kPipeClients; ++i) four.push_back(testing::ConnectTo(endpoint_));
  const int waiting = ConnectRaw(endpoint_);
  ASSERT_GE(waiting, 0);
  raw_.push_back(waiting);
  ASSERT_EQ(send(waiting, kVersionRequest.data(), kVersionRequest.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(kVersionRequest.size()));
  // Each of the four talks every 500 ms for 3 s: none gives way.
  for (int round = 0; round < 6; ++round) {
    for (Connection& connection : four) ASSERT_TRUE(Answers(connection)) << round;
    std::this_thread::sleep_for(milliseconds(500));
  }
  pollfd in{waiting, POLLIN, 0};
  EXPECT_EQ(poll(&in, 1, 0), 0) << "the waiting client was let in";
}

}  // namespace
}  // namespace halcy
