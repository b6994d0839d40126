/*
 * Pins the SDK wire format byte by byte, in both directions. The encoding tests compare whole
 * controller blocks with hand-written bytes, and the version tests check how the block grows from
 * version 0 to 5. The reader tests feed PacketReader raw chunks and take packets out with Next
 * until it gives none. The parser tests hand over the data part of a packet and expect either a
 * parsed value or a refusal.
 */
#include "sdk_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace halcy::openrgb {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// One controller small enough to write out: one mode, one zone, one LED.
ControllerData TinyController() {
  // One-letter strings keep the expected bytes short. On the wire each takes four bytes: a 16-bit
  // length of 2, which counts the terminating null, then the letter and the null.
  ControllerData data;
  data.name = "K";
  data.vendor = "V";
  data.description = "D";
  data.version = "1";
  data.serial = "S";
  data.location = "L";
  ModeFields mode;
  mode.name = "M";
  mode.flags = kModeFlagHasPerLedColor;
  mode.colorMode = kColorModePerLed;
  data.modes = {mode};
  ZoneInfo zone;
  zone.name = "Z";
  zone.ledCount = 1;
  data.zones = {zone};
  data.leds = {{"A", 7}};
  data.colours = {{1, 2, 3}};
  return data;
}

// The size 0x0106 has two different non-zero bytes, so a swapped byte order would show. The id
// bytes 0x1A, 0x04 are 1050.
TEST(SdkProtocol, HeaderIsMagicIndexIdSizeLittleEndian) {
  EXPECT_THAT(EncodeHeader(2, kUpdateLeds, 0x0106),
              ElementsAre('O', 'R', 'G', 'B', 2, 0, 0, 0, 0x1A, 0x04, 0, 0, 0x06, 0x01, 0, 0));
}

// The leading size counts its own four bytes: 0x74 is 116, the length of the whole array.
TEST(SdkProtocol, ControllerDataVersion0) {
  const Bytes expected = {
      0x74, 0, 0,   0,                              // size of the block
      5,    0, 0,   0,                              // keyboard
      2,    0, 'K', 0,                              // name; no vendor before version 1
      2,    0, 'D', 0, 2,   0, '1', 0,              // description, version
      2,    0, 'S', 0, 2,   0, 'L', 0,              // serial, location
      1,    0, 0,   0, 0,   0,                      // one mode, mode 0 active
      2,    0, 'M', 0, 0,   0, 0,   0,              // name, value
      0x20, 0, 0,   0,                              // flags: per-LED colour
      0,    0, 0,   0, 0,   0, 0,   0,              // speed min, max
      0,    0, 0,   0, 0,   0, 0,   0,              // colours min, max
      0,    0, 0,   0, 0,   0, 0,   0,              // speed, direction
      1,    0, 0,   0, 0,   0,                      // colour mode per LED, no colours
      1,    0, 2,   0, 'Z', 0,                      // one zone
      1,    0, 0,   0,                              // linear
      1,    0, 0,   0, 1,   0, 0,   0, 1, 0, 0, 0,  // LEDs min, max, count
      0,    0,                                      // no matrix
      1,    0, 2,   0, 'A', 0, 7,   0, 0, 0,        // one LED, its value
      1,    0, 1,   2, 3,   0,                      // one colour
  };
  EXPECT_THAT(EncodeControllerData(TinyController(), 0), ElementsAreArray(expected));
}

// The brightness fields sit between the older ones: min and max after the speed range, the value
// after the speed. A reader that assumes the version 0 layout would misread everything from there
// on.
TEST(SdkProtocol, ControllerDataVersion5) {
  const Bytes expected = {
      0x90, 0, 0, 0, 5, 0, 0, 0, 2, 0, 'K', 0, 2, 0, 'V', 0,  // name, vendor
      2, 0, 'D', 0, 2, 0, '1', 0, 2, 0, 'S', 0, 2, 0, 'L', 0, 1, 0, 0, 0, 0, 0, 2, 0, 'M', 0, 0, 0,
      0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // speed min,
                                                    // max
      0, 0, 0, 0, 0, 0, 0, 0,                       // brightness min, max
      0, 0, 0, 0, 0, 0, 0, 0,                       // colours min, max
      0, 0, 0, 0, 0, 0, 0, 0,                       // speed, brightness
      0, 0, 0, 0, 1, 0, 0, 0, 0, 0,                 // direction, colour mode, no colours
      1, 0, 2, 0, 'Z', 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0,  // no matrix
      0, 0,                                                                      // no segments
      0, 0, 0, 0,                                                                // zone flags
      1, 0, 2, 0, 'A', 0, 7, 0, 0, 0, 1, 0, 1, 2, 3, 0, 0, 0,                    // no alternate LED
                                                                                 // names
      0, 0, 0, 0,                                                                // controller flags
  };
  EXPECT_THAT(EncodeControllerData(TinyController(), 5), ElementsAreArray(expected));
}

// The map's byte count is 16: height and width at four bytes each, plus two cells of four. It
// leaves out its own two bytes.
TEST(SdkProtocol, MatrixZoneCarriesItsMapAfterTheLedCounts) {
  ControllerData data = TinyController();
  ZoneInfo& zone = data.zones[0];
  zone.type = kZoneTypeMatrix;
  zone.matrixHeight = 1;
  zone.matrixWidth = 2;
  zone.matrix = {kNoLed, 0};
  const Bytes block = EncodeControllerData(data, 0);
  // The zone: name, type, LEDs min, max, count, then the map's byte count,
  // height, width and the cells.
  const Bytes zoneBytes = {2, 0,  'Z', 0, 2, 0, 0, 0, 1, 0, 0, 0,    1,    0,    0,    0, 1, 0, 0,
                           0, 16, 0,   1, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  auto at = std::search(block.begin(), block.end(), zoneBytes.begin(), zoneBytes.end());
  EXPECT_NE(at, block.end());
  // Only 16 bytes are added to the 116, because a zone without a matrix already carries the
  // two-byte count, as 0.
  EXPECT_EQ(block.size(), 116u + 16u);
}

// What each version adds: vendor (1), brightness (3), segments (4).
TEST(SdkProtocol, ControllerDataSizePerVersion) {
  // Vendor adds 4 bytes, the three brightness fields 12, the segment count 2. Version 5 adds 10:
  // zone flags 4, the count of alternate LED names 2, controller flags 4. Version 2 changes
  // nothing in this block.
  const std::size_t sizes[] = {116, 120, 120, 132, 134, 144};
  for (std::uint32_t version = 0; version <= 5; ++version) {
    const Bytes block = EncodeControllerData(TinyController(), version);
    EXPECT_EQ(block.size(), sizes[version]) << "version " << version;
    // Two bytes of the size field are enough here, since every block is far below 65536 bytes. The
    // shift binds tighter than the or.
    EXPECT_EQ(block[0] | block[1] << 8, static_cast<int>(block.size())) << "version " << version;
  }
  EXPECT_EQ(EncodeControllerData(TinyController(), 9).size(), 144u) << "capped at 5";
}

// The stream is 34 bytes, a packet of 16 and one of 18. Chunks of 1 and 5 split the header, 16
// ends exactly at the first packet, 17 takes along one byte of the second, and 100 brings both at
// once. The last case is why Next is called in a loop after each Feed.
TEST(SdkProtocol, ReaderCutsPacketsWhateverTheChunks) {
  Bytes stream = EncodePacket(0, kRequestControllerCount, {});
  const Bytes second = EncodePacket(3, kSetClientName, Bytes{'n', 0});
  stream.insert(stream.end(), second.begin(), second.end());
  for (std::size_t chunk : {1u, 5u, 16u, 17u, 100u}) {
    PacketReader reader;
    std::vector<Packet> packets;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      // The last chunk is cut to what is left, because a subspan past the end is undefined.
      reader.Feed(std::span(stream).subspan(at, std::min(chunk, stream.size() - at)));
      while (auto packet = reader.Next()) packets.push_back(*packet);
    }
    ASSERT_EQ(packets.size(), 2u) << "chunk " << chunk;
    EXPECT_EQ(packets[0].id, kRequestControllerCount);
    EXPECT_EQ(packets[1].deviceIndex, 3u);
    EXPECT_THAT(packets[1].data, ElementsAre('n', 0));
    EXPECT_FALSE(reader.Partial());
  }
}

// Three bytes are enough to fail: the reader does not wait for a full 16-byte header. The state
// then sticks, and a valid packet fed afterwards is not returned.
TEST(SdkProtocol, ReaderStopsAtWrongMagicAtItsFirstByte) {
  PacketReader reader;
  reader.Feed(Bytes{'O', 'R', 'X'});
  EXPECT_FALSE(reader.Next());
  EXPECT_EQ(reader.state(), PacketReader::State::BadMagic);
  reader.Feed(EncodePacket(0, 0, {}));
  EXPECT_FALSE(reader.Next()) << "no resynchronising";
}

// The size is judged from the header alone, before any data arrives. One byte over the cap is
// refused; exactly the cap is accepted, and the reader then holds a partial packet while it waits
// for the data.
TEST(SdkProtocol, ReaderRefusesSizeOverTheCap) {
  PacketReader reader;
  reader.Feed(EncodeHeader(0, kUpdateLeds, kMaxPacketData + 1));
  EXPECT_FALSE(reader.Next());
  EXPECT_EQ(reader.state(), PacketReader::State::TooLarge);

  PacketReader atCap;
  atCap.Feed(EncodeHeader(0, kUpdateLeds, kMaxPacketData));
  EXPECT_FALSE(atCap.Next());
  EXPECT_EQ(atCap.state(), PacketReader::State::Ok);
  EXPECT_TRUE(atCap.Partial());
}

struct LedsCase {
  const char* name;
  Bytes data;
  int colours;  // -1: refused
};

// A block is a 32-bit size, a 16-bit count and four bytes per colour, so two colours make 4 + 2 +
// 8 = 14. Both the size and the count have to fit the bytes that are there.
TEST(SdkProtocol, UpdateLedsBlocks) {
  const LedsCase cases[] = {
      {"two colours", {14, 0, 0, 0, 2, 0, 1, 2, 3, 0, 4, 5, 6, 0}, 2},
      {"none", {6, 0, 0, 0, 0, 0}, 0},
      {"count beyond the block", {10, 0, 0, 0, 2, 0, 1, 2, 3, 0}, -1},
      {"size beyond the data", {14, 0, 0, 0, 1, 0, 1, 2, 3, 0}, -1},
      {"size below its own field", {2, 0, 0, 0, 0, 0}, -1},
      {"no count", {4, 0, 0, 0}, -1},
      {"empty", {}, -1},
  };
  for (const LedsCase& c : cases) {
    auto parsed = ParseUpdateLeds(c.data);
    // Refusal has its own value because a block with no colours is valid and must not be confused
    // with it.
    if (c.colours < 0) {
      EXPECT_FALSE(parsed) << c.name;
    } else {
      ASSERT_TRUE(parsed) << c.name;
      EXPECT_EQ(parsed->colours.size(), static_cast<std::size_t>(c.colours)) << c.name;
    }
  }
  // Relies on the two-colour case staying first in the table.
  auto two = ParseUpdateLeds(cases[0].data);
  EXPECT_EQ(two->colours[1], (Rgb{4, 5, 6}));
}

// The zone block has a zone index between size and count: 4 + 4 + 2 + 4 = 14. The single-LED block
// has no size field, just the index and a four-byte colour, so seven bytes, without the padding
// byte, are refused.
TEST(SdkProtocol, ZoneAndSingleLedBlocks) {
  auto zone = ParseUpdateZoneLeds(Bytes{14, 0, 0, 0, 1, 0, 0, 0, 1, 0, 9, 8, 7, 0});
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->zone, 1u);
  EXPECT_THAT(zone->colours, ElementsAre(Rgb{9, 8, 7}));
  EXPECT_FALSE(ParseUpdateZoneLeds(Bytes{8, 0, 0, 0, 1, 0, 0, 0}));

  auto single = ParseUpdateSingleLed(Bytes{5, 0, 0, 0, 1, 2, 3, 0});
  ASSERT_TRUE(single);
  EXPECT_EQ(single->led, 5u);
  EXPECT_EQ(single->colour, (Rgb{1, 2, 3}));
  EXPECT_FALSE(ParseUpdateSingleLed(Bytes{5, 0, 0, 0, 1, 2, 3}));
}

// A mode request as the npm client packs it for versions below 3 and from 3 on.
Bytes ModeRequestBytes(std::uint32_t version) {
  // The size is written as 0 and patched at the end, when the length is known. One byte is enough
  // for it: the block is 59 bytes below version 3 and 71 from there on.
  BlockWriter out;
  out.U32(0);
  out.U32(1);  // mode index
  out.String("Static");
  // The three extra fields are the brightness min, max and value. The first field, the mode's
  // value, is set to 1 and the others to 0.
  const int fields = version >= 3 ? 12 : 9;
  for (int i = 0; i < fields; ++i) out.U32(static_cast<std::uint32_t>(i == 0 ? 1 : 0));
  out.U16(1);
  out.Colour({0xAA, 0xBB, 0xCC});
  Bytes bytes = out.bytes();
  bytes[0] = static_cast<std::uint8_t>(bytes.size());
  return bytes;
}

TEST(SdkProtocol, ModeRequestPerVersion) {
  for (std::uint32_t version : {0u, 2u, 3u, 5u}) {
    auto request = ParseModeRequest(ModeRequestBytes(version), version);
    ASSERT_TRUE(request) << "version " << version;
    EXPECT_EQ(request->modeIndex, 1u);
    EXPECT_EQ(request->mode.name, "Static");
    EXPECT_THAT(request->mode.colours, ElementsAre(Rgb{0xAA, 0xBB, 0xCC}));
  }
  // Read with the other version's layout the block does not add up.
  EXPECT_FALSE(ParseModeRequest(ModeRequestBytes(2), 3));
  // Half of the only colour is cut off, and the size field is lowered from 71 to 69 to match. The
  // refusal therefore comes from the incomplete colour and not from a wrong size.
  Bytes cut = ModeRequestBytes(3);
  cut.resize(cut.size() - 2);
  cut[0] = static_cast<std::uint8_t>(cut.size());
  EXPECT_FALSE(ParseModeRequest(cut, 3));
}

// A missing version counts as 0. A client name ends at the first null, and one without a null is
// cut to 128 characters.
TEST(SdkProtocol, SmallFields) {
  EXPECT_EQ(ParseClientVersion(Bytes{3, 0, 0, 0}), 3u);
  EXPECT_EQ(ParseClientVersion(Bytes{}), 0u);
  EXPECT_EQ(ParseClientName(Bytes{'a', 'b', 0, 'c'}), "ab");
  EXPECT_EQ(ParseClientName(Bytes(300, 'x')).size(), 128u);
}

}  // namespace
}  // namespace halcy::openrgb
