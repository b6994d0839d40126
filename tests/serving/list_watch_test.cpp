// The service's own requests for clients that follow the keyboards: the
// list watch (a connection told of every change, holding no client slot) and
// a keyboard's stable identity.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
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

// An upper limit for replies that should come, so passing tests do not wait this long. Checks for
// silence do wait out their whole time and use 100 ms.
constexpr milliseconds kPatience{5000};
// The id 0 marks a request to the service itself, not to a keyboard. The last byte is the command:
// 49 turns the connection into a watcher, 13 asks once for the same list.
const Bytes kWatch = {0, 0, 0, 0, 1, 0, 49};
const Bytes kInfoList = {0, 0, 0, 0, 1, 0, 13};

Bytes IdentityRequest(std::uint32_t id) {
  return {static_cast<std::uint8_t>(id),
          static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id >> 16),
          static_cast<std::uint8_t>(id >> 24),
          1,
          0,
          48};
}

// Runs a real server on its own thread and endpoint. Declaration order matters: the endpoint needs
// the folder, the registry the options, the handler the registry, and the server the handler.
class ListWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hidsim::Bus::Instance().Reset();
    testing::PlugAlto("alto-0");
    registry_.RescanDevices();
    server_ = std::make_unique<PipeServer>(handler_, endpoint_);
    // Listening starts before the thread, so a client can connect as soon as SetUp returns. If it
    // fails, the test body is skipped but TearDown still runs, with a thread that was never
    // started.
    ASSERT_TRUE(server_->Listen()) << server_->LastError();
    thread_ = std::thread([this] { server_->RunPipeServer(); });
  }
  void TearDown() override {
    // Stop makes RunPipeServer return; joining first would wait forever, and destroying a thread
    // still running would end the process.
    server_->Stop();
    if (thread_.joinable()) thread_.join();
    hidsim::Bus::Instance().Reset();
  }
  Connection Connect() { return testing::ConnectTo(endpoint_); }

  testing::TempDir dir_;
  std::string endpoint_ = dir_.Path("halcy_pipe");
  std::shared_ptr<testing::TestFactoryOptions> options_ =
      std::make_shared<testing::TestFactoryOptions>();
  DeviceRegistry registry_{testing::MakeTestFactory(options_), testing::kTestTable};
  RequestHandler handler_{registry_};
  std::unique_ptr<PipeServer> server_;
  std::thread thread_;
};

TEST_F(ListWatchTest, WatcherGetsTheListThenEachChangeAndNothingElse) {
  Connection watcher = Connect();
  Connection other = Connect();
  const Bytes oneAlto = testing::ExchangeOn(other, kInfoList, kPatience);
  EXPECT_THAT(testing::ExchangeOn(watcher, kWatch, kPatience), ElementsAreArray(oneAlto))
      << "answered with the device info list";
  EXPECT_TRUE(testing::StaysSilent(watcher, milliseconds(100))) << "no change, no record";

  auto corvo = testing::PlugCorvo("corvo-0");
  registry_.RescanDevices();
  // Taken after the scan has returned, so the limit below covers only the time until the record
  // arrives, not the scan.
  const auto plugged = std::chrono::steady_clock::now();
  Bytes record;
  ASSERT_TRUE(watcher.Receive(record, kPatience)) << watcher.Error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - plugged, milliseconds(100));
  EXPECT_THAT(record, ElementsAreArray(testing::ExchangeOn(other, kInfoList, kPatience)));
  // Each keyboard takes 9 bytes after the 7 of the head: 16 bytes for the Alto alone, 25 with the
  // Corvo.
  EXPECT_EQ(record.size(), oneAlto.size() + 9) << "the Corvo added";

  registry_.RescanDevices();
  EXPECT_TRUE(testing::StaysSilent(watcher, milliseconds(100))) << "a scan that changed nothing";
  hidsim::Bus::Instance().Unplug(corvo);
  registry_.RescanDevices();
  ASSERT_TRUE(watcher.Receive(record, kPatience));
  EXPECT_THAT(record, ElementsAreArray(oneAlto));
}

TEST_F(ListWatchTest, WatchersHoldNoClientSlot) {
  std::vector<Connection> watchers;
  for (int i = 0; i < 8; ++i) {
    watchers.push_back(Connect());
    // Waiting for the answer makes sure the server has already turned this connection into a
    // watcher before the slots are counted.
    ASSERT_FALSE(testing::ExchangeOn(watchers.back(), kWatch, kPatience).empty());
  }
  // Every slot still free: four clients served at once.
  std::vector<Connection> clients;
  for (int i = 0; i < kPipeClients; ++i) {
    // The connections stay open in the vector, so all are held at the same time. Closing each
    // after its reply would need only one slot.
    clients.push_back(Connect());
    EXPECT_EQ(testing::ExchangeOn(clients.back(), kInfoList, kPatience).size(), 16u);
  }
}

TEST_F(ListWatchTest, WatcherThatSendsAnythingIsClosed) {
  Connection watcher = Connect();
  ASSERT_FALSE(testing::ExchangeOn(watcher, kWatch, kPatience).empty());
  // A request valid on any other connection is used, so its content is not what ends the watch.
  ASSERT_TRUE(watcher.Send(kInfoList));
  Bytes record;
  EXPECT_FALSE(watcher.Receive(record, kPatience));
  // Receive also returns false when time runs out, so the kind of error has to show that the
  // server closed the connection.
  EXPECT_EQ(watcher.Error().kind, client::ErrorKind::Closed);
}

TEST_F(ListWatchTest, IdentityIsTheSerialElseModelAndPath) {
  // Built by hand so that the serial number is set before the keyboard is plugged in and scanned.
  auto withSerial = hidsim::MakeInterface("corvo-7", testing::kTestVendor, testing::kTestCorvo,
                                          0x0001, 0x0080, 1);
  withSerial.serialNumber = L"HC-0042";
  hidsim::Bus::Instance().Plug(std::make_shared<hidsim::Device>(
      std::vector<hidsim::InterfaceInfo>{withSerial}, std::make_shared<hidsim::Model>()));
  registry_.RescanDevices();
  Connection connection = Connect();
  const std::string alto = "alto path alto-0";
  // Id, product id, status 1; no serial (length 0), then the identity.
  Bytes expectAlto = {0x00, 0xFE, 0xFF, 0xFF, 0x01, 0x00, 1, 0};
  // Each text has its length in one byte before it. "alto path alto-0" has 16 characters, so the
  // whole reply is 7 + 1 + 1 + 16 = 25 bytes.
  expectAlto.push_back(static_cast<std::uint8_t>(alto.size()));
  expectAlto.insert(expectAlto.end(), alto.begin(), alto.end());
  EXPECT_THAT(testing::ExchangeOn(connection, IdentityRequest(0xFFFFFE00), kPatience),
              ElementsAreArray(expectAlto));
  const std::string serial = "HC-0042", corvo = "corvo serial HC-0042";
  // Here both texts are present: 7 characters of serial and 20 of identity, 36 bytes in all with
  // the head and the two lengths.
  Bytes expectCorvo = {0x01, 0xFE, 0xFF, 0xFF, 0x03, 0x00, 1};
  expectCorvo.push_back(static_cast<std::uint8_t>(serial.size()));
  expectCorvo.insert(expectCorvo.end(), serial.begin(), serial.end());
  expectCorvo.push_back(static_cast<std::uint8_t>(corvo.size()));
  expectCorvo.insert(expectCorvo.end(), corvo.begin(), corvo.end());
  EXPECT_THAT(testing::ExchangeOn(connection, IdentityRequest(0xFFFFFE01), kPatience),
              ElementsAreArray(expectCorvo));
  // A failure has only the head: the id as asked, product id 0 and status 2, with no lengths after
  // it.
  EXPECT_THAT(testing::ExchangeOn(connection, IdentityRequest(7), kPatience),
              ElementsAre(7, 0, 0, 0, 0, 0, 2))
      << "no keyboard has the id";
}

}  // namespace
}  // namespace halcy
