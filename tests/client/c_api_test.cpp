// Runs the C client API's checks (c_api_checks.c, compiled as C) against the
// pipe server with emulated keyboards, then looks at what reached them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "halcy/halcy.h"
#include "halcy/settings.h"
#include "hidsim.h"
#include "registry/device_registry.h"
#include "serving/pipe_server.h"
#include "serving/request_handler.h"
#include "support/socket_client.h"
#include "support/test_device.h"

// The C checks run behind this one call. A null return means they passed, and anything else is
// text that says what failed. extern "C" keeps the name unmangled, so that it links with a
// definition compiled as C.
extern "C" const char* HalcyCApiChecks(const char* endpoint, const char* good_hex,
                                       const char* bad_hex);

namespace halcy {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;

TEST(CApiTest, EveryCallFromCAgainstTheServer) {
  // The bus is one instance shared by the tests of this process, so it is emptied before use and
  // again at the end. A keyboard left plugged in would appear in another test's list.
  hidsim::Bus::Instance().Reset();
  testing::TempDir dir;
  std::mutex lock;
  std::vector<Bytes> received;
  auto options = std::make_shared<testing::TestFactoryOptions>();
  options->version[1] = 4;
  options->version[0] = 1;
  options->version[2] = 2;
  // The server calls this while the test's own thread is inside the C checks, so the lock guards
  // `received`. Both are captured by reference and must outlive the server; being declared before
  // it, they are destroyed after it.
  options->handler = [&](testing::TestDevice& device, const PipeRequest& request,
                         PipeResponse& response) {
    std::lock_guard<std::mutex> guard(lock);
    // The whole record is copied, header included, because it is compared only after the server
    // has stopped.
    received.emplace_back(request.bytes.get(), request.bytes.get() + request.length);
    // An identify query gets version and path, a flash gets a one-byte result, and anything else
    // gets a bare status with no payload.
    if (request.kind == Query && request.command == kCommandIdentify) {
      device.IdentifyReply(response);
    } else if (request.command == kCommandAltoFirmware) {
      const std::uint8_t flashed = FirmwareFlashed;
      response.Fill(device.deviceId, device.productId, StatusResult, &flashed, 1);
    } else {
      // The models confirm a command with different statuses, Alto with StatusDone and the others
      // with StatusOk, so the client has to take both as success.
      const bool alto = device.modelType() == DeviceTypeAlto;
      response.Fill(device.deviceId, device.productId, alto ? StatusDone : StatusOk, nullptr, 0);
    }
  };
  DeviceRegistry registry{testing::MakeTestFactory(options)};
  using hidsim::MakeInterface;
  const std::uint16_t vendor = settings::kVendorId;
  // One call plugs in one device, whatever the number of its interfaces. The Basso's two
  // interfaces therefore go into a single call; two calls would make two devices.
  auto plug = [](std::vector<hidsim::InterfaceInfo> interfaces) {
    hidsim::Bus::Instance().Plug(
        std::make_shared<hidsim::Device>(interfaces, std::make_shared<hidsim::Model>()));
  };
  plug({MakeInterface("alto-0", vendor, settings::kProductIdAlto1, 0xFFA1, 0x00A5, 0)});
  plug({MakeInterface("basso-0:2", vendor, settings::kProductIdBasso, 0xFF00, 0xFF00, 2),
        MakeInterface("basso-0:1", vendor, settings::kProductIdBasso, 0xFFC2, 0x0004, 1)});
  plug({MakeInterface("corvo-0", vendor, settings::kProductIdCorvo, 0x0001, 0x0080, 1)});
  // The registry learns of the plugged devices here, before the server can take a request. The
  // expectations below rely on the ids 0xFFFFFE01 for the Basso and 0xFFFFFE02 for the Corvo.
  registry.RescanDevices();
  RequestHandler handler{registry};
  const std::string endpoint = dir.Path("halcy_pipe");
  PipeServer server(handler, endpoint);
  // Listening comes before the thread starts, so the endpoint is ready when the checks connect. It
  // also lets the assertion return early while there is no running thread, since destroying a
  // joinable std::thread ends the process.
  ASSERT_TRUE(server.Listen()) << server.LastError();
  std::thread serving([&] { server.RunPipeServer(); });
  // The checksum makes the bytes of a record add up to zero modulo 256: 04+00+00+00+01+02+03+04 is
  // 0x0E, and 0x0E+0xF2 is 0x100. The bad file's F3 is one too high.
  std::ofstream(dir.Path("good.hex")) << ":0400000001020304F2\n:00000001FF\n";
  std::ofstream(dir.Path("bad.hex")) << ":0400000001020304F3\n:00000001FF\n";

  const char* failure =
      HalcyCApiChecks(endpoint.c_str(), dir.Path("good.hex").c_str(), dir.Path("bad.hex").c_str());
  // Stop lets RunPipeServer return, and join waits for that. Only then are the results looked at.
  server.Stop();
  serving.join();
  hidsim::Bus::Instance().Reset();
  EXPECT_EQ(failure, nullptr) << failure;

  std::lock_guard<std::mutex> guard(lock);
  // The id 0xFFFFFE02 comes first, low byte first, then 1, 0 for a command, command 1, key 5 and
  // the colour FF 80 00. Contains is used because the checks send other requests as well.
  EXPECT_THAT(received, Contains(ElementsAre(0x02, 0xFE, 0xFF, 0xFF, 1, 0, 1, 5, 0xFF, 0x80, 0)));
  // Command 135 to the Basso carries key 7 and the value 4, with no colour. Command 255, below,
  // has no arguments at all.
  EXPECT_THAT(received, Contains(ElementsAre(0x01, 0xFE, 0xFF, 0xFF, 1, 0, 135, 7, 4)));
  EXPECT_THAT(received, Contains(ElementsAre(0x01, 0xFE, 0xFF, 0xFF, 1, 0, 255)));
}

// An Alto whose service takes a second over a flash and over key 99, for the
// waits an application shortens or stops.
TEST(CApiTest, SlowRepliesTimeOutAndAFlashIsCancelled) {
  hidsim::Bus::Instance().Reset();
  testing::TempDir dir;
  auto options = std::make_shared<testing::TestFactoryOptions>();
  options->handler = [&](testing::TestDevice& device, const PipeRequest& request,
                         PipeResponse& response) {
    // In an Alto key request the key index is byte 9 of the record. The length is tested first, so
    // that a shorter request is not read past its end.
    const bool slow =
        request.command == kCommandAltoFirmware || (request.length > 9 && request.bytes[9] == 99);
    // One second lies well beyond the 200 ms timeouts and the 900 ms bounds below, so a call that
    // returns within a bound cannot have waited for the reply.
    if (slow) std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::uint8_t flashed = FirmwareFlashed;
    if (request.command == kCommandAltoFirmware) {
      response.Fill(device.deviceId, device.productId, StatusResult, &flashed, 1);
    } else {
      response.Fill(device.deviceId, device.productId, StatusDone, nullptr, 0);
    }
  };
  DeviceRegistry registry{testing::MakeTestFactory(options)};
  hidsim::Bus::Instance().Plug(std::make_shared<hidsim::Device>(
      std::vector<hidsim::InterfaceInfo>{hidsim::MakeInterface(
          "alto-0", settings::kVendorId, settings::kProductIdAlto1, 0xFFA1, 0x00A5, 0)},
      std::make_shared<hidsim::Model>()));
  registry.RescanDevices();
  RequestHandler handler{registry};
  const std::string endpoint = dir.Path("halcy_pipe");
  PipeServer server(handler, endpoint);
  ASSERT_TRUE(server.Listen()) << server.LastError();
  std::thread serving([&] { server.RunPipeServer(); });
  std::ofstream(dir.Path("good.hex")) << ":0400000001020304F2\n:00000001FF\n";
  const std::string hex = dir.Path("good.hex");

  using Clock = std::chrono::steady_clock;
  auto since = [](Clock::time_point start) { return Clock::now() - start; };
  halcy_client* client = halcy_client_new();
  ASSERT_NE(client, nullptr);
  // The initialiser is needed: a keyboard whose size field is not set is refused as a bad
  // argument.
  halcy_keyboard alto = HALCY_KEYBOARD_INIT;
  size_t count = 0;
  ASSERT_EQ(halcy_connect(client, endpoint.c_str(), 0), HALCY_OK);
  ASSERT_EQ(halcy_list_keyboards(client, &alto, 1, &count), HALCY_OK);
  ASSERT_EQ(count, 1u);
  const halcy_colour red{255, 0, 0};

  EXPECT_EQ(halcy_set_reply_timeout(client, 200), HALCY_OK);
  auto start = Clock::now();
  // Key 99 is the one the handler delays; key 5, used next, would be answered at once if the
  // connection were still open.
  EXPECT_EQ(halcy_set_key_colour(client, &alto, 99, red), HALCY_TIMEOUT);
  EXPECT_LT(since(start), std::chrono::milliseconds(900));
  // The late reply must not answer the next request: the connection is gone.
  EXPECT_EQ(halcy_set_key_colour(client, &alto, 5, red), HALCY_CLOSED);
  // A timeout closes the connection, so each later stage connects again before it sends anything.
  ASSERT_EQ(halcy_connect(client, endpoint.c_str(), 0), HALCY_OK);
  EXPECT_EQ(halcy_set_flash_timeout(client, 200), HALCY_OK);
  EXPECT_EQ(halcy_flash(client, &alto, hex.c_str(), nullptr, nullptr, nullptr), HALCY_TIMEOUT);
  EXPECT_EQ(halcy_set_reply_timeout(client, 0), HALCY_OK);
  // Zero does not mean "do not wait": the last flash of this test takes a full second under this
  // setting and still succeeds.
  EXPECT_EQ(halcy_set_flash_timeout(client, 0), HALCY_OK);

  // The progress callback's return value stops the wait.
  ASSERT_EQ(halcy_connect(client, endpoint.c_str(), 0), HALCY_OK);
  int calls = 0;
  // The lambda captures nothing, so it converts to a plain C function pointer, and the counter
  // travels through `user`. It returns 0 twice and 1 on the third call; the count of exactly 3
  // shows that it is not called again after asking to stop.
  auto stopAtThird = [](uint32_t, void* user) { return ++*static_cast<int*>(user) == 3 ? 1 : 0; };
  start = Clock::now();
  EXPECT_EQ(halcy_flash(client, &alto, hex.c_str(), stopAtThird, &calls, nullptr), HALCY_CANCELLED);
  EXPECT_EQ(calls, 3);
  EXPECT_LT(since(start), std::chrono::milliseconds(900));
  EXPECT_EQ(halcy_forget(client, &alto), HALCY_CLOSED) << "a cancelled flash closes";

  // halcy_cancel from another thread stops it too; with nothing to stop, it
  // is forgotten.
  halcy_cancel(client);
  ASSERT_EQ(halcy_connect(client, endpoint.c_str(), 0), HALCY_OK);
  // The 300 ms give the flash time to start waiting, and leave it far from its one-second reply. A
  // cancel that came before the wait would have nothing to stop.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    halcy_cancel(client);
  });
  start = Clock::now();
  EXPECT_EQ(halcy_flash(client, &alto, hex.c_str(), nullptr, nullptr, nullptr), HALCY_CANCELLED);
  EXPECT_LT(since(start), std::chrono::milliseconds(900));
  // The other thread uses the client, so it has to be finished before the client is freed.
  canceller.join();
  // Cancelling ends only the caller's wait. The service has the request already and carries on
  // with it.
  EXPECT_STREQ(halcy_last_error(client),
               "the wait for the update was cancelled; the update goes on in the service");

  // Left alone, the same flash finishes.
  uint8_t result = 0xAA;
  ASSERT_EQ(halcy_connect(client, endpoint.c_str(), 0), HALCY_OK);
  EXPECT_EQ(halcy_flash(client, &alto, hex.c_str(), nullptr, nullptr, &result), HALCY_OK);
  // The start value 0xAA would still be here if the call had not written the result.
  EXPECT_EQ(result, HALCY_FIRMWARE_FLASHED);
  halcy_client_free(client);
  server.Stop();
  serving.join();
  hidsim::Bus::Instance().Reset();
}

// Wrong arguments are refused with a code, never a crash.
TEST(CApiTest, NullArgumentsAreRefused) {
  EXPECT_EQ(halcy_connect(nullptr, nullptr, 0), HALCY_BAD_ARGUMENT);
  EXPECT_EQ(halcy_set_reply_timeout(nullptr, 1), HALCY_BAD_ARGUMENT);
  // With no client to hold a message, a fixed text is returned instead of null.
  EXPECT_STREQ(halcy_last_error(nullptr), "no client");
  // These three return nothing to compare; getting past them without a crash is the check.
  halcy_cancel(nullptr);
  halcy_close(nullptr);
  halcy_client_free(nullptr);
  halcy_client* client = halcy_client_new();
  ASSERT_NE(client, nullptr);
  size_t count = 0;
  // The client was never connected, yet the answer is a bad argument, so the arguments are judged
  // ahead of the connection.
  EXPECT_EQ(halcy_list_keyboards(client, nullptr, 1, &count), HALCY_BAD_ARGUMENT);
  EXPECT_EQ(halcy_flash(client, nullptr, "x.hex", nullptr, nullptr, nullptr), HALCY_BAD_ARGUMENT);
  EXPECT_EQ(halcy_commit(client, nullptr), HALCY_BAD_ARGUMENT);
  EXPECT_STREQ(halcy_last_error(client), "no keyboard, or its size field not set");
  halcy_client_free(client);
}

}  // namespace
}  // namespace halcy
