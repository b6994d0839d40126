// halcyctl show and keys against the real service parts and the emulated
// keyboards: the colours it shows must be those the keyboards hold.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "alto/alto_model.h"
#include "basso/basso_model.h"
#include "corvo/corvo_model.h"
#include "devices/alto/alto_tables.h"
#include "halcy/client.h"
#include "halcyctl.h"
#include "hidsim.h"
#include "lighting/lighting_memory.h"
#include "models/model_list.h"
#include "registry/device_registry.h"
#include "serving/pipe_server.h"
#include "serving/request_handler.h"

namespace halcy::client {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Rgb = std::array<std::uint8_t, 3>;
using Bytes = std::vector<std::uint8_t>;

// What one in-process run of the tool left behind: its exit status and the text it wrote to each
// stream.
struct Ran {
  int status;
  std::string out;
  std::string err;
};

// Runs the real registry, request handler and pipe server over three emulated keyboards, with the
// server on its own thread. Commands go in through the pipe, and the tests compare what comes back
// with the state read straight from the emulated models.
class ShowTest : public ::testing::Test {
 protected:
  // The order matters: the keyboards are plugged in before the rescan that has to find them, and
  // the server listens before its thread starts, so a client can connect as soon as this returns.
  void SetUp() override {
    hidsim::Bus::Instance().Reset();
    // mkdtemp writes the folder's name over the X's, so the pattern has to be a writable array and
    // not a literal.
    char pattern[] = "/tmp/halcy-show-XXXXXX";
    dir_ = mkdtemp(pattern);
    alto_ = std::make_shared<hidsim::AltoModel>();
    corvo_ = std::make_shared<hidsim::CorvoModel>();
    hidsim::Bus::Instance().Plug(hidsim::MakeAltoDevice(0, alto_));
    basso_ = hidsim::MakeBassoDevice(0);
    hidsim::Bus::Instance().Plug(basso_);
    hidsim::Bus::Instance().Plug(hidsim::MakeCorvoDevice(0, corvo_));
    registry_.RescanDevices();
    server_ = std::make_unique<PipeServer>(handler_, dir_ + "/halcy_pipe");
    ASSERT_TRUE(server_->Listen()) << server_->LastError();
    thread_ = std::thread([this] { server_->RunPipeServer(); });
  }
  // The server is stopped before the join, which would otherwise wait for a loop that does not
  // end. The bus is emptied and the folder removed after that, when no request can still be using
  // them.
  void TearDown() override {
    server_->Stop();
    thread_.join();
    hidsim::Bus::Instance().Reset();
    std::filesystem::remove_all(dir_);
  }

  // Calls the tool's entry function directly instead of starting a process. The endpoint is the
  // fixture's own pipe, so a service running on the same machine is not touched.
  Ran Halcyctl(std::vector<std::string> args, bool colour = false) {
    std::ostringstream out, err;
    HalcyctlOptions options;
    options.endpoint = dir_ + "/halcy_pipe";
    options.colour = colour;
    const int status = RunHalcyctl(args, out, err, options);
    return {status, out.str(), err.str()};
  }
  // A failed ASSERT leaves just this helper, not the calling test, so the commands after it still
  // run.
  void Ok(std::vector<std::string> args) {
    Ran run = Halcyctl(args);
    ASSERT_EQ(run.status, ExitOk) << ::testing::PrintToString(args) << ": " << run.err;
  }

  // What `show` reports, by the client the tool uses.
  std::map<std::uint8_t, Rgb> Shown(const std::string& model) {
    Client client;
    EXPECT_TRUE(client.Connect(dir_ + "/halcy_pipe"));
    auto keyboards = client.ListKeyboards();
    std::map<std::uint8_t, Rgb> shown;
    for (const Keyboard& keyboard : keyboards.value) {
      // Keyboards of three models are listed, so the others are passed over here.
      if (DataOf(keyboard.model) != FindModelData(model)) continue;
      auto lights = client.ShownLighting(keyboard);
      EXPECT_TRUE(lights) << lights.error;
      for (const KeyLight& light : lights.value) {
        shown[light.code] = {light.colour.r, light.colour.g, light.colour.b};
      }
    }
    return shown;
  }

  // The colour the emulated keyboard holds for a key code of its layout.
  Rgb Held(const std::string& model, std::uint8_t code) {
    // Reads the emulator's state without going through the service, which makes it an independent
    // answer to hold against Shown.
    const ModelData& data = *FindModelData(model);
    if (model == "alto") {
      // No key map: the code is the key index; selector 0 lands in its bank.
      auto state = alto_->KeyState(TranslateSelector(kLayoutBankMapA, 0, code), code);
      // A key without state counts as black: the empty braces give three zero bytes.
      if (!state) return {};
      // The effect's colour offsets count from the start of a longer layout, in which the key
      // state begins at 7. An offset of 7 would thus read byte 0 of the state.
      const EffectInfo& colour = *FindEffect(data, kColourEffect, false);
      return {(*state)[colour.colourAt[0] - 7], (*state)[colour.colourAt[1] - 7],
              (*state)[colour.colourAt[2] - 7]};
    }
    // This driver is made just to turn a key code into the model's key index; it is separate from
    // the one in the registry. The record needs a path, and hid_device_info holds it as a plain
    // char pointer, hence the cast.
    hid_device_info record{};
    record.path = const_cast<char*>("show-test");
    auto driver = CreateDevice(data.type, record, record, 0);
    const std::uint8_t index = driver->KeyIndex(code);
    if (model == "corvo") return corvo_->Key(index).color;
    auto& basso = basso_->ModelAs<hidsim::BassoModel>();
    // The colours come from the profile now in use and lie flat, three bytes to a key: index 3 is
    // at bytes 9, 10 and 11.
    const auto tables = basso.TablesOf(basso.CurrentProfile());
    return {tables.primaryColors[3 * index], tables.primaryColors[3 * index + 1],
            tables.primaryColors[3 * index + 2]};
  }

  // The comparison runs one way, from the keys shown to the keys held. A key missing from the
  // answer would go unnoticed, so atLeast keeps an empty or short answer from passing.
  void ExpectShownIsHeld(const std::string& model, std::size_t atLeast) {
    const std::map<std::uint8_t, Rgb> shown = Shown(model);
    EXPECT_GE(shown.size(), atLeast) << model;
    for (const auto& [code, colour] : shown) {
      EXPECT_EQ(colour, Held(model, code)) << model << " key code " << int{code};
    }
  }

  std::string dir_;
  // The models are shared with the devices on the bus, so a test sees the same state the service
  // has changed.
  std::shared_ptr<hidsim::AltoModel> alto_;
  std::shared_ptr<hidsim::CorvoModel> corvo_;
  std::shared_ptr<hidsim::Device> basso_;
  // Declared before the registry and the handler because both are given its address; it is also
  // destroyed after them.
  LightingMemory memory_{LightingSettings{}};
  DeviceRegistry registry_{MakeDeviceFactory(DriverSettings{}), SupportedDeviceTable(), &memory_};
  RequestHandler handler_{registry_, &memory_};
  std::unique_ptr<PipeServer> server_;
  std::thread thread_;
};

// Whole-keyboard colours come first and single keys after them, so both kinds of command must show
// up in the result.
TEST_F(ShowTest, ColoursShownAreThoseTheKeyboardsHold) {
  Ok({"all", "corvo", "101010"});
  Ok({"key", "corvo", "Escape", "ff0000"});
  Ok({"key", "corvo", "left shift", "00ff00"});
  Ok({"key", "corvo", "111", "0000ff"});  // the second code of one key
  Ok({"all", "basso", "202020"});
  Ok({"key", "basso", "A", "00ff00"});
  Ok({"key", "basso", "F1", "123456"});
  Ok({"commit", "basso"});
  Ok({"key", "alto", "24", "0a0b0c"});
  Ok({"key", "alto", "Key 0", "ffffff"});

  // One fewer than the list has, since codes 54 and 111 are the same key and it is shown once.
  ExpectShownIsHeld("corvo", FindModelData("corvo")->keys.size() - 1);
  ExpectShownIsHeld("basso", FindModelData("basso")->keys.size());
  // The Alto was given just two keys, and no colour for the rest.
  ExpectShownIsHeld("alto", 2);
  const std::map<std::uint8_t, Rgb> corvo = Shown("corvo");
  EXPECT_EQ(corvo.at(1), (Rgb{0xFF, 0, 0}));
  EXPECT_EQ(corvo.at(54), (Rgb{0, 0, 0xFF})) << "shown under the key's own code";
  EXPECT_FALSE(corvo.contains(111));
}

// A Basso key colour is pending until the commit, so it must not be shown as if the keyboard
// already had it.
TEST_F(ShowTest, ABassoKeyShowsOnlyOnceCommitted) {
  Ok({"key", "basso", "A", "00ff00"});
  EXPECT_TRUE(Shown("basso").empty()) << "the keyboard has not taken it yet";
  Ok({"commit", "basso"});
  ExpectShownIsHeld("basso", 1);
}

TEST_F(ShowTest, DrawsCellsPlainTextAndSvg) {
  Ok({"key", "corvo", "Escape", "ff0000"});
  Ran plain = Halcyctl({"show", "corvo"});
  ASSERT_EQ(plain.status, ExitOk) << plain.err;
  EXPECT_THAT(plain.out, HasSubstr("Esc     F1  F2  F3"));
  // Code 1 is Escape; the plain form lists the colour, the name and the code.
  EXPECT_THAT(plain.out, HasSubstr("\nff0000  Escape (1)\n"));
  EXPECT_THAT(plain.out, Not(HasSubstr("\x1b[")));

  Ran cells = Halcyctl({"show", "corvo"}, true);
  ASSERT_EQ(cells.status, ExitOk) << cells.err;
  // The terminal sequence sets a 24-bit background (48;2) and then a text colour (38;2), and ends
  // with a reset. ff0000 becomes 255;0;0.
  EXPECT_THAT(cells.out, HasSubstr("\x1b[48;2;255;0;0m\x1b[38;2;240;240;240mEsc\x1b[0m"));

  const std::string path = dir_ + "/corvo.svg";
  Ran svg = Halcyctl({"show", "corvo", "--svg", path});
  ASSERT_EQ(svg.status, ExitOk) << svg.err;
  std::ifstream file(path);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  EXPECT_THAT(text, HasSubstr("<svg xmlns=\"http://www.w3.org/2000/svg\""));
  EXPECT_THAT(text, HasSubstr("<title>Escape (1) #ff0000</title>"));
  EXPECT_THAT(text, HasSubstr("fill=\"#ff0000\""));

  Ran json = Halcyctl({"--json", "show", "corvo"});
  // Compared whole: one key was coloured, so exactly one may appear.
  EXPECT_EQ(json.out,
            "{\"id\":\"0xfffffe02\",\"model\":\"corvo\",\"keys\":[{\"code\":1,"
            "\"name\":\"Escape\",\"colour\":\"ff0000\"}]}\n");
}

TEST_F(ShowTest, ShowRequestAnswersFromMemoryWithoutTheKeyboard) {
  Ok({"key", "corvo", "F1", "010203"});
  // Drops the frames sent for the colour above, so any frame found later was caused by the show
  // request.
  corvo_->ClearFrames();
  // The request starts with the keyboard's id, low byte first: 0xfffffe02 is sent as 02 FE FF FF.
  const Bytes request = {0x02, 0xFE, 0xFF, 0xFF, 1, 0, kCommandShowLighting};
  Client client;
  ASSERT_TRUE(client.Connect(dir_ + "/halcy_pipe"));
  auto raw = client.Raw(request);
  ASSERT_TRUE(raw);
  const std::uint8_t pid0 = static_cast<std::uint8_t>(FindModelData("corvo")->productIds[0]);
  const std::uint8_t pid1 = static_cast<std::uint8_t>(FindModelData("corvo")->productIds[0] >> 8);
  // The answer repeats the id, then gives the product id low byte first, the status, and four
  // bytes for the key: code 2 for F1 and its colour.
  EXPECT_EQ(raw.value.bytes,
            (Bytes{0x02, 0xFE, 0xFF, 0xFF, pid0, pid1, StatusData, 2, 0x01, 0x02, 0x03}));
  EXPECT_TRUE(corvo_->Frames().empty()) << "show sent something to the keyboard";
  // No keyboard has id 9. The answer still repeats the id, but with a zero product id, the failed
  // status and no key data.
  auto none = client.Raw(Bytes{0x09, 0x00, 0x00, 0x00, 1, 0, kCommandShowLighting});
  ASSERT_TRUE(none);
  EXPECT_EQ(none.value.bytes, (Bytes{0x09, 0, 0, 0, 0, 0, StatusFailed}));
}

TEST_F(ShowTest, KeysAndEffectsGoByName) {
  Ran keys = Halcyctl({"keys", "corvo"});
  ASSERT_EQ(keys.status, ExitOk) << keys.err;
  EXPECT_THAT(keys.out, HasSubstr("Left Shift"));
  // The duration is sent as two bytes of milliseconds: 65 s is 65000 and fits, while 66 s would
  // pass 65535.
  EXPECT_THAT(keys.out, HasSubstr("over-colour     129      a key     colour, seconds 0-65"));
  Ok({"effect", "corvo", "Tab", "over-colour", "00ff00", "3"});
  Ok({"effect", "corvo", "all", "breathe", "0000ff"});
  const auto frames = corvo_->Frames();
  // The two effects are counted from the end, so frames sent earlier do not matter: the last but
  // one is Tab's, the last is for all keys. The expected Tab frame takes its final byte from the
  // frame itself, which leaves that byte out of the check.
  ASSERT_GE(frames.size(), 2u);
  // Tab is code 41, key index 3; duration 3 s is 0x0BB8.
  EXPECT_EQ(frames[frames.size() - 2],
            (std::vector<std::uint8_t>{0xEA, 0x0B, 0x78, 0x04, 3, 0x1E, 0, 0xFF, 0, 0x0B, 0xB8, 0,
                                       frames[frames.size() - 2].back()}));
  // The same byte is 0x04 in Tab's frame, which addresses a single key.
  EXPECT_EQ(frames.back()[3], 0x01) << "all keys";
  EXPECT_EQ(frames.back()[5], 0x08) << "the breathe effect's code";
  // An unknown key name is a usage error, and the message must point to the command that lists the
  // names.
  Ran wrong = Halcyctl({"key", "corvo", "Nokey", "ffffff"});
  EXPECT_EQ(wrong.status, ExitUsage);
  EXPECT_EQ(wrong.err,
            "halcyctl: no key named 'Nokey' on the Corvo (halcyctl keys corvo lists them)\n"
            "try 'halcyctl --help'\n");
}

}  // namespace
}  // namespace halcy::client
