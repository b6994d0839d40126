// The Linux socket seam over real loopback sockets.

#include "net_poller.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halcy::openrgb {
namespace {

using Kind = NetPoller::Event::Kind;
using std::chrono::milliseconds;

// The caller owns the returned descriptor and must close it; -1 means the connect failed. The
// kernel completes a loopback connect once the port is listening, so a test can call this before
// it first polls, on the same thread.
int ConnectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Polls until an event of `kind` comes, or two seconds pass.
std::optional<NetPoller::Event> WaitFor(NetPoller& poller, Kind kind) {
  for (int i = 0; i < 40; ++i) {
    // Events of other kinds are dropped, as is the rest of the batch after a match, so a test must
    // wait for kinds in the order they occur.
    for (auto& event : poller.Poll(milliseconds(50))) {
      if (event.kind == kind) return event;
    }
  }
  return std::nullopt;
}

TEST(NetPoller, AcceptReadSendCloseOverLoopback) {
  auto poller = NetPoller::Create();
  std::string error;
  // Port 0 lets the kernel pick a free port, which LocalPort then gives, so runs side by side
  // don't collide.
  ASSERT_TRUE(poller->Listen(*ParseListenAddress("127.0.0.1:0"), error)) << error;
  ASSERT_NE(poller->LocalPort(), 0);
  const int fd = ConnectTo(poller->LocalPort());
  ASSERT_GE(fd, 0);

  auto accepted = WaitFor(*poller, Kind::Accepted);
  ASSERT_TRUE(accepted);
  EXPECT_THAT(accepted->peer, ::testing::StartsWith("127.0.0.1:"));
  ASSERT_EQ(::send(fd, "ORGB", 4, 0), 4);
  auto data = WaitFor(*poller, Kind::Data);
  ASSERT_TRUE(data);
  EXPECT_THAT(data->bytes, ::testing::ElementsAre('O', 'R', 'G', 'B'));

  const std::uint8_t reply[] = {1, 2, 3};
  EXPECT_TRUE(poller->Send(accepted->client, reply));
  poller->Close(accepted->client);
  std::uint8_t got[8];
  // The buffer holds 8 bytes and only 3 are sent, so MSG_WAITALL keeps this blocking until the
  // stream ends. A result of 3 therefore shows both that the reply arrived and that the connection
  // was closed after it; without the close it would hang.
  EXPECT_EQ(::recv(fd, got, sizeof got, MSG_WAITALL), 3) << "sent before the close, then end";
  ::close(fd);
}

TEST(NetPoller, PeerThatGoesAwayIsReportedClosed) {
  auto poller = NetPoller::Create();
  std::string error;
  ASSERT_TRUE(poller->Listen(*ParseListenAddress("127.0.0.1:0"), error)) << error;
  const int fd = ConnectTo(poller->LocalPort());
  auto accepted = WaitFor(*poller, Kind::Accepted);
  ASSERT_TRUE(accepted);
  ::close(fd);
  auto closed = WaitFor(*poller, Kind::Closed);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->client, accepted->client);
}

TEST(NetPoller, PortInUseIsAnErrorWithTheSystemText) {
  auto first = NetPoller::Create();
  std::string error;
  ASSERT_TRUE(first->Listen(*ParseListenAddress("127.0.0.1:0"), error)) << error;
  ListenAddress taken = *ParseListenAddress("127.0.0.1:0");
  // The first poller must stay alive here, as its open listener is what makes the second bind
  // fail.
  taken.port = first->LocalPort();
  auto second = NetPoller::Create();
  EXPECT_FALSE(second->Listen(taken, error));
  EXPECT_THAT(error, ::testing::HasSubstr("Address already in use"));
}

}  // namespace
}  // namespace halcy::openrgb
