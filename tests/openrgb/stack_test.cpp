// SDK packets in, the emulated keyboards' own state out: halcy-openrgb's
// server, hub and service backend over the service's real drivers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keyboard_hub.h"
#include "sdk_server.h"
#include "stack_rig.h"

namespace halcy::openrgb {
namespace {

// Accepts each packet and drops it, reporting success, so that a test's outcome rests on what the
// emulated keyboards hold and not on replies to the client.
class NullSink : public PacketSink {
 public:
  bool Send(ClientId, std::span<const std::uint8_t>) override { return true; }
  void Close(ClientId) override {}
};

class StackTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared: the rig must have started before its
  // endpoint is handed to the backend, and the hub and sink must exist before the server that
  // refers to them.
  StackTest()
      : started_(rig_.Start()),
        backend_(rig_.Endpoint()),
        hub_(backend_, [this](const std::string& line) { logged_.push_back(line); }),
        server_(hub_, sink_, [](const std::string&) {}) {
    // The hub's list is filled before the client connects, because the tests address keyboards by
    // their index in it.
    hub_.RefreshList();
    server_.OnAccepted(1, "test", SdkServer::Clock::now());
  }

  // Hands one packet to the server as client 1, then makes the hub send what is pending in the
  // same call, so a test can read the model as soon as this returns.
  void Send(std::uint32_t index, std::uint32_t id, const Bytes& data) {
    server_.OnData(1, EncodePacket(index, id, data), SdkServer::Clock::now());
    hub_.SendPending();
  }

  // An update-LEDs block with a colour of its own for each LED.
  static Bytes UpdateLeds(const ControllerData& data, std::vector<Rgb>& colours) {
    colours.clear();
    for (std::size_t i = 0; i < data.leds.size(); ++i) {
      // Red counts up while green counts down, so LED 3 gets {3, 197, 0x5A}. A colour landing one
      // key off, or with its channels swapped, then fails the comparison.
      colours.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(200 - i), 0x5A});
    }
    BlockWriter out;
    // The size counts its own 4 bytes, the 2 of the colour count and 4 for each colour: 10 LEDs
    // give 46.
    out.U32(static_cast<std::uint32_t>(6 + 4 * colours.size()));
    out.U16(static_cast<std::uint16_t>(colours.size()));
    for (const Rgb& colour : colours) out.Colour(colour);
    return out.bytes();
  }

  testing::StackRig rig_;
  bool started_;
  ServiceBackend backend_;
  // Declared ahead of the hub, whose log callback appends to it, so it also outlives the hub.
  std::vector<std::string> logged_;
  KeyboardHub hub_;
  NullSink sink_;
  SdkServer server_;
};

TEST_F(StackTest, ListedAsTheServiceHasThem) {
  ASSERT_TRUE(started_);
  ASSERT_EQ(hub_.ControllerCount(), 3u);
  EXPECT_EQ(hub_.Describe(0)->name, "Halcy Alto");
  EXPECT_EQ(hub_.Describe(1)->name, "Halcy Basso");
  EXPECT_EQ(hub_.Describe(2)->name, "Halcy Corvo");
  EXPECT_EQ(hub_.Describe(2)->location, "HID: " + rig_.corvo->Interfaces()[1].path);
}

TEST_F(StackTest, CorvoKeysTakeTheirColours) {
  const ControllerData data = *hub_.Describe(2);
  std::vector<Rgb> colours;
  Send(2, kUpdateLeds, UpdateLeds(data, colours));
  for (std::size_t i = 0; i < data.leds.size(); ++i) {
    const auto code = static_cast<std::uint8_t>(data.leds[i].value);
    // The LED value is a key code, which the rig turns into the model's key index. The device id
    // here is 0xFFFFFE00 plus the hub index, hence 0xFFFFFE02 for keyboard 2.
    const std::uint8_t index = rig_.KeyIndex(0xFFFFFE02, code);
    ASSERT_NE(index, kNoKey) << "key code " << int{code};
    const auto key = rig_.corvoModel->Key(index);
    // Codes 54 and 111 share a key, offered once as code 54.
    ASSERT_NE(code, 111);
    const Rgb expected = colours[i];
    EXPECT_EQ(key.color, (std::array<std::uint8_t, 3>{expected.r, expected.g, expected.b}))
        << "key code " << int{code};
    EXPECT_EQ(key.effect, 0x01);
  }
  EXPECT_TRUE(logged_.empty());
}

TEST_F(StackTest, BassoTablesHoldTheColoursAfterOneCommit) {
  const ControllerData data = *hub_.Describe(1);
  std::vector<Rgb> colours;
  Send(1, kUpdateLeds, UpdateLeds(data, colours));
  hidsim::BassoModel& basso = rig_.BassoState();
  const auto tables = basso.TablesOf(basso.CurrentProfile());
  for (std::size_t i = 0; i < data.leds.size(); ++i) {
    const auto code = static_cast<std::uint8_t>(data.leds[i].value);
    const std::uint8_t k = rig_.KeyIndex(0xFFFFFE01, code);
    ASSERT_NE(k, kNoKey);
    // The colour table is flat with three bytes to a key, so key 10 has its red, green and blue at
    // 30, 31 and 32.
    EXPECT_EQ(tables.primaryColors[3 * k], colours[i].r) << "key code " << int{code};
    EXPECT_EQ(tables.primaryColors[3 * k + 1], colours[i].g);
    EXPECT_EQ(tables.primaryColors[3 * k + 2], colours[i].b);
    EXPECT_EQ(tables.primaryEffects[k], 0);
  }
}

TEST_F(StackTest, AltoTakesOneLightingRecordPerKey) {
  const ControllerData data = *hub_.Describe(0);
  std::vector<Rgb> colours;
  // The result is discarded so that packets from start-up are not counted with those of the
  // update.
  rig_.altoModel->Packets();
  Send(0, kUpdateLeds, UpdateLeds(data, colours));
  std::vector<hidsim::AltoModel::Packet> records;
  for (const auto& packet : rig_.altoModel->Packets()) {
    if (packet.command == 40) records.push_back(packet);
  }
  // Checked first because the loop uses the record's number to index the LEDs and colours, which
  // also requires the records to come in LED order.
  ASSERT_EQ(records.size(), data.leds.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& record = records[i].data;
    EXPECT_EQ(record[1], 1);
    EXPECT_EQ(record[2], data.leds[i].value) << "the key index";
    // The colour as 16-bit levels at request bytes 11, 13, 17 (and again at
    // 21, 23, 27): data bytes 4, 6, 10.
    EXPECT_EQ(record[4], colours[i].r);
    EXPECT_EQ(record[6], colours[i].g);
    EXPECT_EQ(record[10], colours[i].b);
    // Request byte 21 less the same offset of 7 is data byte 14, where the red level is repeated.
    EXPECT_EQ(record[14], colours[i].r);
  }
}

TEST_F(StackTest, StaticModeColoursEveryCorvoKeyInOneFrame) {
  BlockWriter mode;
  mode.U32(0);
  mode.U32(1);
  mode.String("Static");
  for (int i = 0; i < 9; ++i) mode.U32(0);
  mode.U16(1);
  mode.Colour({0x11, 0x22, 0x33});
  // The size is known only once the block is complete, so it replaces the zero written first.
  // Setting the low byte is enough while the block stays under 256 bytes.
  mode.bytes()[0] = static_cast<std::uint8_t>(mode.bytes().size());
  // Clears earlier frames, so the single frame counted below belongs to this mode change.
  rig_.corvoModel->ClearFrames();
  Send(2, kUpdateMode, mode.bytes());
  EXPECT_EQ(rig_.corvoModel->Frames().size(), 1u);
  for (std::uint8_t index : {0, 64, 130}) {
    EXPECT_EQ(rig_.corvoModel->Key(index).color, (std::array<std::uint8_t, 3>{0x11, 0x22, 0x33}));
  }
}

}  // namespace
}  // namespace halcy::openrgb
