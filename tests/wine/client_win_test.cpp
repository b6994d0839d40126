// The client library's named-pipe transport against the real server.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "halcy_client.h"
#include "hidsim.h"
#include "registry/device_registry.h"
#include "serving/pipe_server.h"
#include "serving/request_handler.h"
#include "support/test_device.h"

namespace halcy {
namespace {

using client::Connection;
using client::ErrorKind;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const Bytes kVersionRequest = {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 15};
const Bytes kVersionReply = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x00,
                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// Kind 2 is no request: the server answers nothing.
const Bytes kUnanswered = {0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 15};

std::string UniquePipeName() {
  static std::atomic<int> counter{0};
  return "\\\\.\\PIPE\\halcy_client_test_" + std::to_string(GetCurrentProcessId()) + "_" +
         std::to_string(++counter);
}

class ClientWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hidsim::Bus::Instance().Reset();
    ASSERT_TRUE(server_->Listen()) << server_->LastError();
    thread_ = std::thread([this] { server_->RunPipeServer(); });
  }
  void TearDown() override {
    StopServer();
    hidsim::Bus::Instance().Reset();
  }
  void StopServer() {
    if (!thread_.joinable()) return;
    server_->Stop();
    thread_.join();
  }

  std::shared_ptr<testing::TestFactoryOptions> options_ =
      std::make_shared<testing::TestFactoryOptions>();
  DeviceRegistry registry_{testing::MakeTestFactory(options_), testing::kTestTable};
  RequestHandler handler_{registry_};
  std::string name_ = UniquePipeName();
  std::unique_ptr<PipeServer> server_ = std::make_unique<PipeServer>(handler_, name_);
  std::thread thread_;
};

TEST_F(ClientWinTest, ExchangeGetsTheByteExactReply) {
  Connection connection;
  ASSERT_TRUE(connection.Connect(name_)) << connection.Error().text;
  Bytes reply;
  ASSERT_TRUE(connection.Exchange(kVersionRequest, reply, 2s)) << connection.Error().text;
  EXPECT_EQ(reply, kVersionReply);
  ASSERT_TRUE(connection.Exchange(kVersionRequest, reply, 2s));
  EXPECT_EQ(reply, kVersionReply);
}

TEST_F(ClientWinTest, NoPipeMeansNotRunning) {
  Connection connection;
  EXPECT_FALSE(connection.Connect(UniquePipeName(), 100ms));
  EXPECT_EQ(connection.Error().kind, ErrorKind::NotRunning);
  EXPECT_FALSE(connection.IsOpen());
}

TEST_F(ClientWinTest, FifthWaitsForAFreeInstanceWithinItsTimeOut) {
  std::vector<Connection> four(4);
  for (Connection& c : four) ASSERT_TRUE(c.Connect(name_)) << c.Error().text;
  Connection fifth;
  EXPECT_FALSE(fifth.Connect(name_, 100ms));
  EXPECT_EQ(fifth.Error().kind, ErrorKind::Timeout);

  std::thread leaver([&] {
    Sleep(50);
    four[0].Close();
  });
  EXPECT_TRUE(fifth.Connect(name_, 5s)) << fifth.Error().text;
  leaver.join();
  Bytes reply;
  ASSERT_TRUE(fifth.Exchange(kVersionRequest, reply, 2s));
  EXPECT_EQ(reply, kVersionReply);
}

TEST_F(ClientWinTest, ReceiveTimesOutWithTicksAndLosesNothing) {
  Connection connection;
  ASSERT_TRUE(connection.Connect(name_));
  ASSERT_TRUE(connection.Send(kUnanswered));
  Bytes reply;
  int ticks = 0;
  EXPECT_FALSE(connection.Receive(
      reply, 60ms, [&](std::chrono::milliseconds) { ++ticks; }, 20ms));
  EXPECT_EQ(connection.Error().kind, ErrorKind::Timeout);
  EXPECT_GE(ticks, 1);
  ASSERT_TRUE(connection.Exchange(kVersionRequest, reply, 2s)) << connection.Error().text;
  EXPECT_EQ(reply, kVersionReply);
}

TEST_F(ClientWinTest, ServerThatEndsClosesTheConnection) {
  Connection connection;
  ASSERT_TRUE(connection.Connect(name_));
  StopServer();
  Bytes reply;
  EXPECT_FALSE(connection.Exchange(kVersionRequest, reply, 2s));
  EXPECT_EQ(connection.Error().kind, ErrorKind::Closed) << connection.Error().text;
}

}  // namespace
}  // namespace halcy
