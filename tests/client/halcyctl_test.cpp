/*
 * Runs the halcyctl command line inside the test process against a real pipe server with emulated
 * keyboards. A command goes from Run through the endpoint to the server, the request handler and
 * the registry, and ends in the fixture's handler, which records the request and answers it. Tests
 * then compare the exit status, the two output texts and the recorded bytes. Keyboards are plugged
 * in and the server is started by each test that needs them, so that a test can also leave either
 * out. The recorded requests and the replaceable answer are shared between the test and the
 * server's side and are guarded by one mutex.
 */
#include "halcyctl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "halcy/settings.h"
#include "hidsim.h"
#include "registry/device_registry.h"
#include "serving/pipe_server.h"
#include "serving/request_handler.h"
#include "support/test_device.h"

namespace halcy::client {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;

// What one run left behind: the exit status and all that was written to the output and error
// streams.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Keyboards of the three models as the built-in table finds them, each
// answering through a test driver that records what reached it.
class HalcyctlTest : public ::testing::Test {
 protected:
  using Answer = std::function<void(testing::TestDevice&, const PipeRequest&, PipeResponse&)>;

  void SetUp() override {
    hidsim::Bus::Instance().Reset();
    // mkdtemp writes the finished name over the six X's, so the pattern must be a writable array
    // and not a string literal.
    char pattern[] = "/tmp/halcyctl-XXXXXX";
    dir_ = mkdtemp(pattern);
    endpoint_ = dir_ + "/halcy_pipe";
    // The registry's factory was built from `options_` along with the fixture, before SetUp runs.
    // These settings reach it because both share the same object.
    options_->version[0] = 1;
    options_->version[1] = 4;
    options_->version[2] = 2;
    options_->handler = [this](testing::TestDevice& device, const PipeRequest& request,
                               PipeResponse& response) {
      // The lock is held while `answer_` runs. An answer must therefore not call SetAnswer or
      // Received, which would lock the same mutex a second time.
      std::lock_guard<std::mutex> guard(lock_);
      received_.emplace_back(request.bytes.get(), request.bytes.get() + request.length);
      // An answer set by a test replaces the default replies altogether, the identify reply
      // included.
      if (answer_) {
        answer_(device, request, response);
      } else if (request.kind == Query && request.command == 47) {
        device.IdentifyReply(response);
      } else {
        const bool alto = device.modelType() == DeviceTypeAlto;
        response.Fill(device.deviceId, device.productId, alto ? StatusDone : StatusOk, nullptr, 0);
      }
    };
  }
  void TearDown() override {
    // A test that never started the server has nothing to stop. Otherwise Stop comes before join,
    // as the thread runs until the server is stopped, and both come before the members are
    // destroyed.
    if (server_) {
      server_->Stop();
      thread_.join();
    }
    hidsim::Bus::Instance().Reset();
    std::filesystem::remove_all(dir_);
  }

  void PlugAll() {
    using hidsim::MakeInterface;
    const std::uint16_t vendor = settings::kVendorId;
    // The tests count on the ids that go with this order: 0xfffffe00 for the Alto, 0xfffffe01 for
    // the Basso and 0xfffffe02 for the Corvo.
    Plug({MakeInterface("alto-0", vendor, settings::kProductIdAlto1, 0xFFA1, 0x00A5, 0)});
    // Two interfaces of one device, which must show up as one keyboard. The identify test expects
    // the path basso-0:1, so the interface is not chosen by coming first in this list.
    Plug({MakeInterface("basso-0:2", vendor, settings::kProductIdBasso, 0xFF00, 0xFF00, 2),
          MakeInterface("basso-0:1", vendor, settings::kProductIdBasso, 0xFFC2, 0x0004, 1)});
    Plug({MakeInterface("corvo-0", vendor, settings::kProductIdCorvo, 0x0001, 0x0080, 1)});
    registry_.RescanDevices();
  }
  static void Plug(std::vector<hidsim::InterfaceInfo> interfaces) {
    hidsim::Bus::Instance().Plug(
        std::make_shared<hidsim::Device>(interfaces, std::make_shared<hidsim::Model>()));
  }
  void StartServer() {
    server_ = std::make_unique<PipeServer>(handler_, endpoint_);
    // Listening is done before the thread starts, so a command run straight afterwards finds the
    // endpoint.
    ASSERT_TRUE(server_->Listen()) << server_->LastError();
    thread_ = std::thread([this] { server_->RunPipeServer(); });
  }
  void SetAnswer(Answer answer) {
    // The server may be answering a request at this moment, so the answer is exchanged under the
    // handler's lock.
    std::lock_guard<std::mutex> guard(lock_);
    answer_ = std::move(answer);
  }
  std::vector<Bytes> Received() {
    std::lock_guard<std::mutex> guard(lock_);
    // A copy is returned, so the caller can look through it without holding the lock.
    return received_;
  }

  Outcome Run(std::vector<std::string> args) {
    std::ostringstream out, err;
    // The options are new for each run, so a --timeout or --json given once does not carry over to
    // the next command.
    HalcyctlOptions options;
    options.endpoint = endpoint_;
    int status = RunHalcyctl(args, out, err, options);
    return {status, out.str(), err.str()};
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_;
  std::string endpoint_;
  // The order of these members matters: the registry is built from the options, the handler from
  // the registry and the server from the handler. They are destroyed in reverse.
  std::shared_ptr<testing::TestFactoryOptions> options_ =
      std::make_shared<testing::TestFactoryOptions>();
  DeviceRegistry registry_{testing::MakeTestFactory(options_)};
  RequestHandler handler_{registry_};
  std::unique_ptr<PipeServer> server_;
  std::thread thread_;
  std::mutex lock_;
  Answer answer_;
  std::vector<Bytes> received_;
};

TEST_F(HalcyctlTest, ListShowsEveryKeyboardForPeopleAndForScripts) {
  PlugAll();
  StartServer();
  Outcome human = Run({"list"});
  EXPECT_EQ(human.status, ExitOk) << human.err;
  EXPECT_THAT(human.out, HasSubstr("0xfffffe00  Alto"));
  EXPECT_THAT(human.out, HasSubstr("0xfffffe01  Basso"));
  EXPECT_THAT(human.out, HasSubstr("0xfffffe02  Corvo"));
  EXPECT_THAT(human.out, HasSubstr("1.4.2"));

  Outcome json = Run({"--json", "list"});
  EXPECT_EQ(json.status, ExitOk);
  // "0x", four digits and the terminating zero make seven characters.
  char productAlto[7];
  std::snprintf(productAlto, sizeof productAlto, "0x%04x", settings::kProductIdAlto1);
  EXPECT_THAT(json.out, HasSubstr(std::string("{\"id\":\"0xfffffe00\",\"model\":\"alto\","
                                              "\"product_id\":\"") +
                                  productAlto + "\",\"firmware\":\"1.4.2\"}"));
  EXPECT_THAT(json.out, HasSubstr("\"model\":\"corvo\""));
}

TEST_F(HalcyctlTest, ListWithNoKeyboardsAndServiceVersion) {
  StartServer();
  // An empty list is said in words for people, while scripts get the same object as usual with an
  // empty array.
  EXPECT_EQ(Run({"list"}).out, "no keyboards connected\n");
  EXPECT_EQ(Run({"--json", "list"}).out, "{\"keyboards\":[]}\n");
  EXPECT_EQ(Run({"version"}).out, "service version 0.0.5\n");
  EXPECT_THAT(Run({"--json", "version"}).out, HasSubstr("\"version\":\"0.0.5\""));
}

TEST_F(HalcyctlTest, KeyColourTakesEachModelsOwnRequest) {
  PlugAll();
  StartServer();
  // The three runs cover both ways to name a keyboard, by model and by id, and three ways to write
  // a colour: plain hex, decimal parts and hex after a #.
  EXPECT_EQ(Run({"key", "corvo", "5", "ff8000"}).status, ExitOk);
  EXPECT_EQ(Run({"key", "0xfffffe01", "6", "1,2,3"}).status, ExitOk);
  EXPECT_EQ(Run({"key", "alto", "9", "#0a0b0c"}).status, ExitOk);
  auto received = Received();
  // Exactly one record for each command: finding the keyboard is settled with the service and does
  // not reach a keyboard.
  ASSERT_EQ(received.size(), 3u);
  EXPECT_THAT(received[0], ElementsAre(0x02, 0xFE, 0xFF, 0xFF, 1, 0, 1, 5, 0xFF, 0x80, 0x00));
  EXPECT_THAT(received[1], ElementsAre(0x01, 0xFE, 0xFF, 0xFF, 1, 0, 1, 6, 1, 2, 3));
  // The offsets noted below count from the start of the record. The header takes bytes 0 to 6, the
  // key index 9 happens to be at byte 9, and the colour is written twice, for 29 bytes in all.
  EXPECT_THAT(received[2],
              ElementsAre(0x00, 0xFE, 0xFF, 0xFF, 1, 0, 40,         // header
                          0, 0, 9, 0,                               // selector, -, key index
                          0x0A, 0, 0x0B, 0, 0, 0, 0x0C, 0,          // colour at 11, 13, 17
                          0, 0, 0x0A, 0, 0x0B, 0, 0, 0, 0x0C, 0));  // and at 21, 23, 27
}

TEST_F(HalcyctlTest, EffectsAllKeysAndCommit) {
  PlugAll();
  StartServer();
  // The effect number itself becomes the command byte. Key 7, the colour 00ff00 and the extra
  // value 3 follow it, giving 129, 7, 0, 0xFF, 0, 3.
  EXPECT_EQ(Run({"effect", "corvo", "7", "129", "00ff00", "3"}).status, ExitOk);
  // Effect 135 takes no colour, so 4 is read as its value and the record ends 135, 7, 4.
  EXPECT_EQ(Run({"effect", "basso", "7", "135", "4"}).status, ExitOk);
  EXPECT_EQ(Run({"effect", "basso", "all", "8"}).status, ExitOk);
  EXPECT_EQ(Run({"all", "corvo", "102030"}).status, ExitOk);
  EXPECT_EQ(Run({"commit", "basso"}).status, ExitOk);
  auto received = Received();
  ASSERT_EQ(received.size(), 5u);
  EXPECT_THAT(received[0], ElementsAre(0x02, 0xFE, 0xFF, 0xFF, 1, 0, 129, 7, 0, 0xFF, 0, 3));
  EXPECT_THAT(received[1], ElementsAre(0x01, 0xFE, 0xFF, 0xFF, 1, 0, 135, 7, 4));
  // "all" in place of a key leaves the key byte out, so only the command remains.
  EXPECT_THAT(received[2], ElementsAre(0x01, 0xFE, 0xFF, 0xFF, 1, 0, 8));
  EXPECT_THAT(received[3], ElementsAre(0x02, 0xFE, 0xFF, 0xFF, 1, 0, 2, 0x10, 0x20, 0x30));
  EXPECT_THAT(received[4], ElementsAre(0x01, 0xFE, 0xFF, 0xFF, 1, 0, 255));
}

TEST_F(HalcyctlTest, CommandsAModelDoesNotHaveAreRefusedWithoutSending) {
  PlugAll();
  StartServer();
  Outcome commit = Run({"commit", "corvo"});
  EXPECT_EQ(commit.status, ExitRefused);
  EXPECT_THAT(commit.err, HasSubstr("commit is for Basso keyboards"));
  EXPECT_EQ(Run({"all", "alto", "ffffff"}).status, ExitRefused);
  EXPECT_EQ(Run({"effect", "alto", "1", "3", "ffffff"}).status, ExitRefused);
  // The keyboards are connected, so the refusals depend on the model, and the tool makes them
  // itself before anything reaches a keyboard.
  EXPECT_THAT(Received(), IsEmpty());
}

TEST_F(HalcyctlTest, KeyboardThatRefusesGivesAMessageAndNonZeroExit) {
  PlugAll();
  StartServer();
  // Each request now fails, whatever it asks for.
  SetAnswer([](testing::TestDevice& device, const PipeRequest&, PipeResponse& response) {
    response.Fill(device.deviceId, device.productId, StatusFailed, nullptr, 0);
  });
  Outcome outcome = Run({"key", "corvo", "0", "ffffff"});
  EXPECT_EQ(outcome.status, ExitRefused);
  EXPECT_THAT(outcome.err, HasSubstr("keyboard 0xfffffe02 (Corvo) refused command 1: failed"));
  Outcome json = Run({"--json", "key", "corvo", "0", "ffffff"});
  EXPECT_EQ(json.status, ExitRefused);
  // With --json the failure is reported on the output stream too, so a script need not read the
  // error text.
  EXPECT_THAT(json.out, HasSubstr("\"ok\":false"));
}

TEST_F(HalcyctlTest, UnknownKeyboardIsRefused) {
  PlugAll();
  StartServer();
  Outcome byId = Run({"identify", "0x1234"});
  EXPECT_EQ(byId.status, ExitRefused);
  // The id is shown with all eight digits, however it was typed.
  EXPECT_THAT(byId.err, HasSubstr("no keyboard with id 0x00001234"));
  // Emptying the bus and scanning again removes the keyboards while the server keeps running, so
  // the answer is "none connected" and not "unreachable".
  hidsim::Bus::Instance().Reset();
  registry_.RescanDevices();
  Outcome byModel = Run({"identify", "alto"});
  EXPECT_EQ(byModel.status, ExitRefused);
  EXPECT_THAT(byModel.err, HasSubstr("no Alto keyboard is connected"));
}

TEST_F(HalcyctlTest, IdentifyShowsVersionAndPath) {
  PlugAll();
  StartServer();
  Outcome outcome = Run({"identify", "basso"});
  EXPECT_EQ(outcome.status, ExitOk);
  EXPECT_THAT(outcome.out, HasSubstr("firmware 1.4.2  path basso-0:1"));
}

TEST_F(HalcyctlTest, ServiceNotRunningIsSaidPlainly) {
  // No server was started, so nothing exists at the endpoint's path.
  Outcome outcome = Run({"list"});
  EXPECT_EQ(outcome.status, ExitUnreachable);
  EXPECT_THAT(outcome.err, HasSubstr("the service is not running"));
}

TEST_F(HalcyctlTest, WrongCommandLinesAreUsageErrors) {
  // No server runs here either. These mistakes must be found before a connection is tried, or the
  // status would be ExitUnreachable. Among them, 256 is one more than a key byte can hold, and
  // fffff is one digit short of a colour.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"key", "corvo", "5"},
      {"key", "corvo", "256", "ffffff"},
      {"key", "corvo", "5", "fffff"},
      {"key", "nobody", "5", "ffffff"},
      {"effect", "corvo", "5", "frobnicate", "ffffff"},
      {"effect", "corvo", "all", "3", "ffffff"},
      {"effect", "corvo", "Escape", "pulse"},
      {"effect", "corvo", "Escape", "over-colour", "ffffff", "66"},
      {"key", "corvo", "Nokey", "ffffff"},
      {"raw", "0"},
      {"--timeout", "soon", "list"},
      {"--bogus", "list"},
  };
  for (const auto& args : cases) {
    Outcome outcome = Run(args);
    EXPECT_EQ(outcome.status, ExitUsage) << ::testing::PrintToString(args);
    // One line saying what is wrong, and where to read more: not the usage.
    EXPECT_THAT(outcome.err, ::testing::MatchesRegex("halcyctl: [^\n]+\ntry 'halcyctl --help'\n"))
        << ::testing::PrintToString(args);
  }
  // Help that was asked for is a success and goes to the output stream, unlike the usage errors
  // above.
  Outcome help = Run({"--help"});
  EXPECT_EQ(help.status, ExitOk);
  EXPECT_THAT(help.out, HasSubstr("usage: halcyctl"));
}

TEST_F(HalcyctlTest, RawSendsTheBytesAndShowsTheReply) {
  StartServer();
  // The arguments are joined into one record: id 0, the kind bytes 01 00 and command 0x0f. The
  // reply is seven header bytes ending in status 01, then the payload 00 00 05, which matches the
  // service version 0.0.5.
  Outcome outcome = Run({"raw", "00000000", "0100", "0f"});
  EXPECT_EQ(outcome.status, ExitOk);
  EXPECT_THAT(outcome.out, HasSubstr("00 00 00 00 00 00 01 00 00 05"));
  EXPECT_THAT(outcome.out, HasSubstr("status 1 (result)"));
  // The same kind of record as a single argument with spaces; both forms are accepted.
  Outcome json = Run({"--json", "raw", "00000000 0100 0d"});
  EXPECT_EQ(json.out,
            "{\"reply\":\"0000000000000100\",\"id\":\"0x00000000\",\"product_id\":"
            "\"0x0000\",\"status\":1,\"payload\":\"00\"}\n");
  // A request with the kind bytes 02 00 gets no answer. The short timeout keeps the test quick,
  // and the status differs from that of a service that cannot be reached.
  Outcome none = Run({"--timeout", "0.2", "raw", "00000000 0200 0f"});
  EXPECT_EQ(none.status, ExitNoReply);
  EXPECT_THAT(none.err, HasSubstr("no reply"));
}

// The first record adds up to 0x0E before its checksum, and 0x0E + 0xF2 = 0x100, so it is valid.
// The second marks the end of the file.
constexpr const char* kGoodHex =
    ":0400000001020304F2\n"
    ":00000001FF\n";

TEST_F(HalcyctlTest, FlashChecksTheFileFirstAndSendsItsFullPath) {
  PlugAll();
  StartServer();
  // F3 in place of F2 spoils the checksum of the first line, which is the line the message must
  // name.
  const std::string bad = WriteFile("bad.hex", ":0400000001020304F3\n:00000001FF\n");
  Outcome refused = Run({"flash", "alto", bad});
  EXPECT_EQ(refused.status, ExitBadFile);
  EXPECT_THAT(refused.err, HasSubstr("not a valid firmware file"));
  EXPECT_THAT(refused.err, HasSubstr("line 1"));
  // The file is checked before the request is made, so a bad one never gets as far as the
  // keyboard.
  EXPECT_THAT(Received(), IsEmpty());

  SetAnswer([](testing::TestDevice& device, const PipeRequest&, PipeResponse& response) {
    // A flash is judged by this byte as well as by the status; zero counts as success.
    const std::uint8_t result = 0;
    response.Fill(device.deviceId, device.productId, StatusResult, &result, 1);
  });
  const std::string good = WriteFile("good.hex", kGoodHex);
  // A relative name reaches the service as the full path.
  const std::string cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, the server's thread included. It is
  // changed for this one run and put back before any assertion can leave the test.
  std::filesystem::current_path(dir_);
  Outcome flashed = Run({"flash", "alto", "good.hex"});
  std::filesystem::current_path(cwd);
  EXPECT_EQ(flashed.status, ExitOk) << flashed.err;
  EXPECT_THAT(flashed.out, HasSubstr("flashed 0xfffffe00 in "));
  auto received = Received();
  ASSERT_EQ(received.size(), 1u);
  // canonical resolves symbolic links, which the path of the temporary directory may contain, so
  // that both sides compare the same spelling.
  const std::string full = std::filesystem::canonical(good);
  // The path's length goes into a single byte after the command 0xF0, and the path follows without
  // a terminator.
  Bytes expected = {0x00, 0xFE, 0xFF, 0xFF, 1, 0, 0xF0, static_cast<std::uint8_t>(full.size())};
  expected.insert(expected.end(), full.begin(), full.end());
  EXPECT_THAT(received[0], ElementsAreArray(expected));
}

TEST_F(HalcyctlTest, FlashThatTheKeyboardRefusesSaysWhy) {
  PlugAll();
  StartServer();
  SetAnswer([](testing::TestDevice& device, const PipeRequest&, PipeResponse& response) {
    const std::uint8_t result = 5;  // a block was not acknowledged
    response.Fill(device.deviceId, device.productId, StatusResult, &result, 1);
  });
  Outcome outcome = Run({"--json", "flash", "alto", WriteFile("good.hex", kGoodHex)});
  EXPECT_EQ(outcome.status, ExitRefused);
  // The reason is given in words on the error stream even with --json, while the output stream
  // carries the bare result number.
  EXPECT_THAT(outcome.err, HasSubstr("refused a block"));
  EXPECT_THAT(outcome.out, HasSubstr("\"result\":5,\"ok\":false"));
  EXPECT_EQ(Run({"flash", "corvo", WriteFile("again.hex", kGoodHex)}).status, ExitRefused);
}

}  // namespace
}  // namespace halcy::client
