// Requests for different keyboards run side by side; those for one keyboard
// one at a time, in the order they came. Shown by ordered events: a driver
// held at a gate, and the keyboard's queue looked at while it is held.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halcy_client.h"
#include "hidsim.h"
#include "registry/device_registry.h"
#include "serving/pipe_server.h"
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

constexpr milliseconds kPatience{5000};
constexpr std::uint32_t kAltoId = 0xFFFFFE00;
constexpr std::uint32_t kCorvoId = 0xFFFFFE01;

const Bytes kVersionRequest = {0, 0, 0, 0, 1, 0, 15};
const Bytes kVersionReply = {0, 0, 0, 0, 0, 0, 1, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

Bytes Command(std::uint32_t id, std::uint8_t command) {
  return {static_cast<std::uint8_t>(id),
          static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id >> 16),
          static_cast<std::uint8_t>(id >> 24),
          1,
          0,
          command};
}

// Holds every request that reaches it until opened; records the order in
// which requests entered and left the drivers.
class Gate {
 public:
  void Enter(std::uint8_t command) {
    std::unique_lock lock(mutex_);
    events_.push_back("enter " + std::to_string(command));
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void Leave(std::uint8_t command, bool gone) {
    std::lock_guard lock(mutex_);
    events_.push_back("leave " + std::to_string(command));
    wasGone_.push_back(gone);
  }
  bool WaitUntilEntered(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] {
      std::size_t entered = 0;
      for (const std::string& event : events_) entered += event.rfind("enter", 0) == 0;
      return entered >= count;
    });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Whether the keyboard was marked gone when each request left its driver.
  std::vector<bool> WasGone() {
    std::lock_guard lock(mutex_);
    return wasGone_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<bool> wasGone_;
  bool open_ = false;
};

class ParallelServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hidsim::Bus::Instance().Reset();
    // The Alto's requests wait at the gate; the Corvo answers at once.
    options_->handler = [this](testing::TestDevice& device, const PipeRequest& request,
                               PipeResponse& response) {
      if (device.modelType() == DeviceTypeAlto) {
        gate_.Enter(request.command);
        gate_.Leave(request.command, device.gone);
      }
      response.Fill(device.deviceId, device.productId, StatusDone, &request.command, 1);
    };
    testing::PlugAlto("alto-0");
    corvo_ = testing::PlugCorvo("corvo-0");
    registry_.RescanDevices();
    server_ = std::make_unique<PipeServer>(handler_, endpoint_);
    ASSERT_TRUE(server_->Listen()) << server_->LastError();
    thread_ = std::thread([this] { server_->RunPipeServer(); });
  }
  void TearDown() override {
    gate_.Open();
    server_->Stop();
    if (thread_.joinable()) thread_.join();
    hidsim::Bus::Instance().Reset();
  }

  Connection Connect() { return testing::ConnectTo(endpoint_); }
  // Waits until `count` requests are in the keyboard's queue, the running
  // one included.
  bool WaitUntilQueued(std::uint32_t id, int count) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (handler_.Lanes().Waiting(id) < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  }

  Gate gate_;
  testing::TempDir dir_;
  std::string endpoint_ = dir_.Path("halcy_pipe");
  std::shared_ptr<testing::TestFactoryOptions> options_ =
      std::make_shared<testing::TestFactoryOptions>();
  DeviceRegistry registry_{testing::MakeTestFactory(options_), testing::kTestTable};
  RequestHandler handler_{registry_};
  std::shared_ptr<hidsim::Device> corvo_;
  std::unique_ptr<PipeServer> server_;
  std::thread thread_;
};

TEST_F(ParallelServingTest, AltoAtWorkKeepsNeitherTheCorvoNorTheServiceRequestsWaiting) {
  Connection flashing = Connect();
  ASSERT_TRUE(flashing.Send(Command(kAltoId, 0xF0)));
  ASSERT_TRUE(gate_.WaitUntilEntered(1));

  // All of these are answered while the Alto's request is still held.
  Connection other = Connect();
  EXPECT_THAT(testing::ExchangeOn(other, Command(kCorvoId, 40), kPatience),
              ElementsAre(0x01, 0xFE, 0xFF, 0xFF, 0x03, 0x00, 20, 40));
  EXPECT_THAT(testing::ExchangeOn(other, kVersionRequest, kPatience),
              ElementsAreArray(kVersionReply));
  EXPECT_THAT(testing::ExchangeOn(other, Bytes{0, 0, 0, 0, 0, 0, 0}, kPatience),
              ElementsAre(0, 0, 0, 0, 0, 0, 0x15, 0x00, 0xFE, 0xFF, 0xFF, 0x01, 0xFE, 0xFF, 0xFF));
  EXPECT_THAT(testing::ExchangeOn(other, Command(7, 14), kPatience),
              ElementsAre(7, 0, 0, 0, 0, 0, 2));
  EXPECT_EQ(gate_.Events(), std::vector<std::string>{"enter 240"});

  gate_.Open();
  Bytes reply;
  ASSERT_TRUE(flashing.Receive(reply, kPatience)) << flashing.Error().text;
  EXPECT_THAT(reply, ElementsAre(0x00, 0xFE, 0xFF, 0xFF, 0x01, 0x00, 20, 0xF0));
}

TEST_F(ParallelServingTest, RequestsOfTwoClientsForOneKeyboardRunOneAfterTheOtherInTheirOrder) {
  Connection first = Connect();
  Connection second = Connect();
  Connection third = Connect();
  ASSERT_TRUE(first.Send(Command(kAltoId, 40)));
  ASSERT_TRUE(gate_.WaitUntilEntered(1));
  ASSERT_TRUE(second.Send(Command(kAltoId, 41)));
  ASSERT_TRUE(WaitUntilQueued(kAltoId, 2));
  ASSERT_TRUE(third.Send(Command(kAltoId, 42)));
  ASSERT_TRUE(WaitUntilQueued(kAltoId, 3));
  // Only the first has reached the driver.
  EXPECT_EQ(gate_.Events(), std::vector<std::string>{"enter 40"});

  gate_.Open();
  for (Connection* client : {&first, &second, &third}) {
    Bytes reply;
    ASSERT_TRUE(client->Receive(reply, kPatience)) << client->Error().text;
  }
  EXPECT_THAT(gate_.Events(),
              ElementsAre("enter 40", "leave 40", "enter 41", "leave 41", "enter 42", "leave 42"));
  EXPECT_EQ(handler_.Lanes().Waiting(kAltoId), 0);
}

TEST_F(ParallelServingTest, EachConnectionGetsItsRepliesInTheOrderOfItsRequests) {
  Connection alto = Connect();
  Connection mixed = Connect();
  ASSERT_TRUE(alto.Send(Command(kAltoId, 40)));
  ASSERT_TRUE(gate_.WaitUntilEntered(1));
  // Sent back to back: the Alto request waits behind the held one, and the
  // Corvo and version requests after it wait for its reply.
  ASSERT_TRUE(mixed.Send(Command(kAltoId, 41)));
  ASSERT_TRUE(mixed.Send(Command(kCorvoId, 42)));
  ASSERT_TRUE(mixed.Send(kVersionRequest));
  ASSERT_TRUE(WaitUntilQueued(kAltoId, 2));
  gate_.Open();
  Bytes reply;
  ASSERT_TRUE(mixed.Receive(reply, kPatience));
  EXPECT_THAT(reply, ElementsAre(0x00, 0xFE, 0xFF, 0xFF, 0x01, 0x00, 20, 41));
  ASSERT_TRUE(mixed.Receive(reply, kPatience));
  EXPECT_THAT(reply, ElementsAre(0x01, 0xFE, 0xFF, 0xFF, 0x03, 0x00, 20, 42));
  ASSERT_TRUE(mixed.Receive(reply, kPatience));
  EXPECT_THAT(reply, ElementsAreArray(kVersionReply));
  ASSERT_TRUE(alto.Receive(reply, kPatience));
}

TEST_F(ParallelServingTest, KeyboardUnpluggedWithRequestsQueuedAnswersThemAsUnknown) {
  Connection first = Connect();
  Connection second = Connect();
  ASSERT_TRUE(first.Send(Command(kAltoId, 40)));
  ASSERT_TRUE(gate_.WaitUntilEntered(1));
  ASSERT_TRUE(second.Send(Command(kAltoId, 41)));
  ASSERT_TRUE(WaitUntilQueued(kAltoId, 2));

  for (const auto& device : hidsim::Bus::Instance().Devices()) {
    if (device != corvo_) hidsim::Bus::Instance().Unplug(device);
  }
  registry_.RescanDevices();
  gate_.Open();
  Bytes reply;
  ASSERT_TRUE(first.Receive(reply, kPatience));
  // The running request met the keyboard marked gone; the queued one finds
  // it dropped as that request ended, its id unknown, with no scan between.
  EXPECT_THAT(gate_.WasGone(), ElementsAre(true));
  ASSERT_TRUE(second.Receive(reply, kPatience));
  EXPECT_THAT(reply, ElementsAre(0x00, 0xFE, 0xFF, 0xFF, 0, 0, 2));
  EXPECT_THAT(testing::ExchangeOn(second, Command(kAltoId, 42), kPatience),
              ElementsAre(0x00, 0xFE, 0xFF, 0xFF, 0, 0, 2));
  EXPECT_THAT(testing::ExchangeOn(second, Bytes{0, 0, 0, 0, 0, 0, 0}, kPatience),
              ElementsAre(0, 0, 0, 0, 0, 0, 0x15, 0x01, 0xFE, 0xFF, 0xFF));
}

// On the wire: each request of the test driver is a marked pair of reports
// with a HID call's latency between them; two clients hammering one keyboard
// must never interleave their pairs.
TEST(ParallelServingWireTest, TwoClientsOnOneKeyboardNeverOverlapOnTheWire) {
  hidsim::Bus::Instance().Reset();
  auto options = std::make_shared<testing::TestFactoryOptions>();
  options->handler = [](testing::TestDevice& device, const PipeRequest& request,
                        PipeResponse& response) {
    const std::uint8_t begin[] = {0, 0xB0, request.command};
    const std::uint8_t end[] = {0, 0xE0, request.command};
    hid_send_feature_report(device.writeDevice, begin, sizeof begin);
    hid_send_feature_report(device.writeDevice, end, sizeof end);
    response.Fill(device.deviceId, device.productId, StatusDone, nullptr, 0);
  };
  auto corvo = testing::PlugCorvo("corvo-0");
  corvo->SetLatency(std::chrono::microseconds(200));
  DeviceRegistry registry(testing::MakeTestFactory(options), testing::kTestTable);
  registry.RescanDevices();
  RequestHandler handler(registry);
  testing::TempDir dir;
  PipeServer server(handler, dir.Path("halcy_pipe"));
  ASSERT_TRUE(server.Listen()) << server.LastError();
  std::thread serving([&] { server.RunPipeServer(); });
  corvo->ClearLog();

  constexpr int kRequests = 50;
  std::vector<std::thread> clients;
  for (std::uint8_t who : {1, 2}) {
    clients.emplace_back([&, who] {
      Connection connection = testing::ConnectTo(dir.Path("halcy_pipe"));
      for (int i = 0; i < kRequests; ++i) {
        testing::ExchangeOn(connection, Command(0xFFFFFE00, who), kPatience);
      }
    });
  }
  for (std::thread& client : clients) client.join();
  server.Stop();
  serving.join();

  const std::vector<hidsim::Report> log = corvo->Log();
  ASSERT_EQ(log.size(), 2u * 2 * kRequests);
  for (std::size_t i = 0; i < log.size(); i += 2) {
    ASSERT_THAT(log[i].bytes, ElementsAre(0, 0xB0, ::testing::_)) << "report " << i;
    ASSERT_THAT(log[i + 1].bytes, ElementsAre(0, 0xE0, log[i].bytes[2])) << "report " << i + 1;
  }
  hidsim::Bus::Instance().Reset();
}

}  // namespace
}  // namespace halcy
