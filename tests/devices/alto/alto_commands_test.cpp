// Open and the client commands 40 to 47, against the emulated Alto and with
// the driver's tables on their own.

#include <gtest/gtest.h>

#include "alto_fixture.h"
#include "devices/alto/alto_tables.h"

namespace halcy::alto_test {
namespace {

// The mapped rows follow (base bank + selector) mod 3, with selectors from 4 up taken as 0, while
// selector 3 gives bank 0. On map A, key 0 has base 1, so selector 2 gives (1 + 2) mod 3 = 0. A
// key without an entry gives bank 0 for each selector tried, but a layout without a map lets even
// 9 through unchanged.
TEST(AltoTablesTest, SelectorTranslation) {
  struct Case {
    std::uint8_t layout;
    std::uint8_t selector;
    std::uint8_t keyIndex;
    std::uint8_t bank;
  };
  const Case cases[] = {
      // Map A: key 0 has base bank 1.
      {0x11, 0, 0, 1},
      {0x11, 1, 0, 2},
      {0x11, 2, 0, 0},
      {0x11, 7, 0, 1},  // 4 and above count as selector 0
      {0x11, 3, 0, 0},
      // Map A: key 4 has no entry.
      {0x11, 0, 4, 0},
      {0x11, 1, 4, 0},
      {0x11, 2, 4, 0},
      {0x11, 4, 4, 0},
      {0x11, 200, 4, 0},
      // Map A: key 18 has base bank 2, key 167 the last entry (2).
      {0x11, 1, 18, 0},
      {0x11, 0, 167, 2},
      // Beyond map A: no entry.
      {0x11, 1, 168, 0},
      {0x11, 2, 255, 0},
      // Map B: key 0 base 0, key 14 base 1, key 215 base 2.
      {0x12, 0, 0, 0},
      {0x12, 0, 14, 1},
      {0x12, 2, 14, 0},
      {0x12, 1, 215, 0},
      {0x12, 1, 216, 0},
      // No map: the selector stays, except 3.
      {0x13, 2, 0, 2},
      {0x13, 3, 0, 0},
      {0x13, 9, 4, 9},
      {0x00, 1, 200, 1},
  };
  for (const Case& c : cases) {
    // The casts make a failure print numbers, since a std::uint8_t would be streamed as a
    // character.
    EXPECT_EQ(TranslateSelector(c.layout, c.selector, c.keyIndex), c.bank)
        << "layout " << int(c.layout) << " selector " << int(c.selector) << " key "
        << int(c.keyIndex);
  }
}

// The pairs fit value * 3200 / 255 rounded to the nearest integer: 1 gives 12.55 and so 13, 254
// gives 3187.45 and so 3187. Values above 255 stay at 3200 instead of growing further.
TEST(AltoTablesTest, Rescale) {
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {
      {0, 0}, {1, 13}, {2, 25}, {128, 1606}, {254, 3187}, {255, 3200}, {256, 3200}, {65535, 3200},
  };
  for (auto [value, scaled] : cases) EXPECT_EQ(RescaleLevel(value), scaled) << value;
}

TEST(AltoTablesTest, CreditsAreElevenUtf16LinesEachWithCrLfAndAZeroUnit) {
  const auto credits = CreditsList();
  ASSERT_EQ(credits.size(), 414u);
  std::vector<std::u16string> lines;
  std::u16string line;
  // Two bytes make one unit, low byte first. A zero unit closes the current line and is not stored
  // in it, so the strings compared below end in CR LF.
  for (std::size_t i = 0; i + 1 < credits.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(credits[i] | (credits[i + 1] << 8));
    if (unit == 0) {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(unit);
    }
  }
  // Text left over here would mean that the last line had no closing zero unit.
  EXPECT_TRUE(line.empty());
  ASSERT_EQ(lines.size(), 11u);
  for (const auto& l : lines) {
    // Three units mean at least one character before CR LF. The check must stop the test, because
    // size() - 2 would wrap around on a shorter string.
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l.substr(l.size() - 2), u"\r\n");
    // The first CR is also the final one, so no entry holds two lines run together by a lost zero
    // unit.
    EXPECT_EQ(l.find(u'\r'), l.size() - 2);
  }
  EXPECT_EQ(lines[0], u"Halcy Tovi-Service\r\n");
}

class AltoCommandsTest : public AltoFixture {
 protected:
  // A command 40 request's arguments: selector, byte 8, key index, then `rest`.
  static Bytes SetKey(std::uint8_t selector, std::uint8_t fixed, std::uint8_t keyIndex,
                      std::size_t length = 22) {
    Bytes arguments(length, 0);
    // The first three bytes are written by index, so the length must be at least 3. Shorter
    // requests are built by hand in the length test.
    arguments[0] = selector;
    arguments[1] = fixed;
    arguments[2] = keyIndex;
    // Each byte from offset 3 gets its own nonzero value, 0x33 to 0x45 at the default length, so a
    // moved or cleared byte shows up.
    for (std::size_t i = 3; i < length; ++i) arguments[i] = static_cast<std::uint8_t>(0x30 + i);
    return arguments;
  }
};

// Layout 0x11 gives key 0 the base bank 1, so selector 1 becomes bank 2 and the state is looked up
// there. The 0x55 sent as byte 8 must arrive as 1.
TEST_F(AltoCommandsTest, SetKeySendsTheBankAndByte8AsOne) {
  PlugOpen({.layoutCode = 0x11});
  const PipeResponse response = Request(Command, 40, SetKey(1, 0x55, 0));
  EXPECT_EQ(ResponseBytes(response), Header(StatusDone));
  const auto state = model->KeyState(2, 0);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)[0], 2);
  EXPECT_EQ((*state)[1], 1);
  EXPECT_EQ((*state)[2], 0);
  // Everything else passes unchanged, and the field is zero after the request.
  for (std::size_t i = 3; i < 22; ++i) EXPECT_EQ((*state)[i], 0x30 + i) << i;
  for (std::size_t i = 22; i < 59; ++i) EXPECT_EQ((*state)[i], 0) << i;
}

// The request kind makes no difference to command 40. Layout 0x13 has no map, so selector 2 is
// stored as bank 2.
TEST_F(AltoCommandsTest, SetKeyAsAQueryToo) {
  PlugOpen({.layoutCode = 0x13});
  EXPECT_EQ(ResponseBytes(Request(Query, 40, SetKey(2, 0, 9))), Header(StatusDone));
  EXPECT_TRUE(model->KeyState(2, 9));
}

TEST_F(AltoCommandsTest, LevelsAreRescaledOnlyFor7_3_248) {
  // Patch 249 is the control: the same request on the neighbouring version must arrive with its
  // levels unscaled.
  for (std::uint8_t patch : {std::uint8_t{248}, std::uint8_t{249}}) {
    SCOPED_TRACE(int(patch));
    PlugOpen({.version = {7, 3, patch}, .layoutCode = 0x13});
    Bytes arguments = SetKey(0, 0, 5);
    // Request bytes 11-12 and 27-28: the first and last of the six values.
    arguments[4] = 0xFF;
    arguments[5] = 0x00;
    arguments[20] = 0x80;
    arguments[21] = 0x00;
    // Request bytes 15-16 are not a level.
    arguments[8] = 0xFF;
    arguments[9] = 0x00;
    ASSERT_EQ(ResponseBytes(Request(Command, 40, arguments)), Header(StatusDone));
    const auto state = model->KeyState(0, 5);
    ASSERT_TRUE(state);
    if (patch == 248) {
      // 255 scales to 3200, which is 0x0C80 and is sent as 80 0C.
      EXPECT_EQ((*state)[4], 0x80);
      EXPECT_EQ((*state)[5], 0x0C);
      EXPECT_EQ((*state)[20], 0x46);  // 128 -> 1606
      EXPECT_EQ((*state)[21], 0x06);
    } else {
      EXPECT_EQ((*state)[4], 0xFF);
      EXPECT_EQ((*state)[5], 0x00);
      EXPECT_EQ((*state)[20], 0x80);
    }
    EXPECT_EQ((*state)[8], 0xFF);
    EXPECT_EQ((*state)[9], 0x00);
    // Running the fixture's own steps by hand checks for open handles after each pass and gives
    // the next one an empty bus. The framework's final TearDown then meets a fixture that has been
    // set up again.
    TearDown();
    SetUp();
  }
}

TEST_F(AltoCommandsTest, AllSixLevelsAreRescaledOn7_3_248AndNothingElse) {
  PlugOpen({.version = {7, 3, 248}, .layoutCode = 0x13});
  Bytes arguments = SetKey(0, 0, 5);
  // Request bytes 11, 13, 17, 21, 23 and 27, as offsets into the arguments.
  const std::size_t levels[] = {4, 6, 10, 14, 16, 20};
  const std::uint16_t values[] = {1, 2, 128, 255, 100, 64};
  // 100 * 3200 / 255 is 1254.9 and gives 1255; 64 gives 803.1 and so 803.
  const std::uint16_t scaled[] = {13, 25, 1606, 3200, 1255, 803};
  for (int i = 0; i < 6; ++i) {
    arguments[levels[i]] = static_cast<std::uint8_t>(values[i]);
    arguments[levels[i] + 1] = 0;
  }
  const Bytes sent = arguments;
  ASSERT_EQ(ResponseBytes(Request(Command, 40, arguments)), Header(StatusDone));
  const auto state = model->KeyState(0, 5);
  ASSERT_TRUE(state);
  Bytes expected = sent;
  // Byte 8 went out as 0, but the driver sets it to 1 whatever the caller gave.
  expected[1] = 1;
  for (int i = 0; i < 6; ++i) {
    expected[levels[i]] = static_cast<std::uint8_t>(scaled[i]);
    expected[levels[i] + 1] = static_cast<std::uint8_t>(scaled[i] >> 8);
  }
  // Comparing all 22 bytes also covers the offsets between the levels, such as 8, 12 and 18, which
  // must keep their fill values.
  EXPECT_EQ(Bytes(state->begin(), state->begin() + expected.size()), expected);
}

TEST_F(AltoCommandsTest, CommandsWithoutArgumentsSendAClearDataField) {
  PlugOpen({.layoutCode = 0x13});
  // This request fills the whole 59-byte field with mostly nonzero data first, so any leftovers
  // would be visible in the commands that follow.
  ASSERT_EQ(ResponseBytes(Request(Command, 40, SetKey(0, 0, 5, 59))), Header(StatusDone));
  for (std::uint8_t command : {43, 44, 45}) {
    SCOPED_TRACE(int(command));
    EXPECT_EQ(ResponseBytes(Request(Command, command)), Header(StatusDone));
    const auto data = model->LastData(command);
    ASSERT_TRUE(data);
    EXPECT_EQ(Bytes(data->begin(), data->end()), Bytes(59, 0));
  }
}

TEST_F(AltoCommandsTest, RequestsTooShortOrTooLongNeverReachTheKeyboard) {
  struct Case {
    const char* name;
    std::array<std::uint8_t, 3> version;
    std::uint8_t command;
    std::size_t arguments;
    std::uint8_t status;
  };
  // Command 40 needs 3 argument bytes, but 22 on 7.3.248, where the last level occupies offsets 20
  // and 21. The upper limit is the 59-byte data field.
  const Case cases[] = {
      {"40 without arguments", {1, 4, 2}, 40, 0, StatusDeviceError},
      {"40 without the key index", {1, 4, 2}, 40, 2, StatusDeviceError},
      {"40 with selector, byte 8 and key index", {1, 4, 2}, 40, 3, StatusDone},
      {"40 on 7.3.248 without the last level", {7, 3, 248}, 40, 21, StatusDeviceError},
      {"40 on 7.3.248 with all levels", {7, 3, 248}, 40, 22, StatusDone},
      {"40 over the data field", {1, 4, 2}, 40, 60, StatusDeviceError},
      {"40 filling the data field", {1, 4, 2}, 40, 59, StatusDone},
      {"43 over the data field", {1, 4, 2}, 43, 60, StatusDeviceError},
      {"44 without arguments", {1, 4, 2}, 44, 0, StatusDone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlugOpen({.version = c.version});
    Bytes arguments(c.arguments, 0x01);
    EXPECT_EQ(ResponseBytes(Request(Command, c.command, arguments)), Header(c.status));
    // Comparing two booleans tests both directions: a refused request sends nothing, and an
    // accepted one sends something. PlugOpen marks the counters after opening, so the reports of
    // Open are not counted.
    EXPECT_EQ(Sends() == 0, c.status == StatusDeviceError);
    TearDown();
    SetUp();
  }
}

TEST_F(AltoCommandsTest, CommandsWithoutReplyKeepTheirData) {
  PlugOpen();
  const Bytes arguments = {0xA0, 0xA1, 0xA2, 0xA3};
  EXPECT_EQ(ResponseBytes(Request(Command, 44, arguments)), Header(StatusDone));
  // Command 44 makes two send calls and no read, so StatusDone here does not rest on an answer
  // read back from the keyboard.
  EXPECT_EQ(Sends(), 2);
  EXPECT_EQ(Reads(), 0);
  const auto data = model->LastData(44);
  ASSERT_TRUE(data);
  EXPECT_EQ(Bytes(data->begin(), data->begin() + 5), Bytes({0xA0, 0xA1, 0xA2, 0xA3, 0x00}));
}

TEST_F(AltoCommandsTest, ReadCommandsAnswerWith59DataBytes) {
  PlugOpen();
  hidsim::AltoModel::Data data{};
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xC0 + i);
  model->SetDataReply(42, data);
  const PipeResponse response = Request(Command, 42);
  Bytes expected = Header(StatusData);
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(ResponseBytes(response), expected);
  // 7 header bytes and 59 data bytes.
  EXPECT_EQ(response.length, 66u);
}

TEST_F(AltoCommandsTest, FailedCommandsAnswerDeviceError) {
  PlugOpen();
  // The script names no command, and both requests below fail under it.
  model->Script({.fault = hidsim::AltoModel::ReplyScript::Fault::StatusWord});
  EXPECT_EQ(ResponseBytes(Request(Command, 41)), Header(StatusDeviceError));
  EXPECT_EQ(ResponseBytes(Request(Command, 40, SetKey(0, 0, 0))), Header(StatusDeviceError));
  alto->gone = true;
  // The earlier failures did send reports, so the counters restart here to show that a driver
  // marked as gone sends none.
  Mark();
  EXPECT_EQ(ResponseBytes(Request(Command, 43, {1})), Header(StatusDeviceError));
  EXPECT_EQ(Sends(), 0);
}

TEST_F(AltoCommandsTest, CreditsAndIdentifyNeedNoKeyboard) {
  PlugOpen({.version = {1, 2, 3}});
  for (std::uint16_t kind : {Query, Command}) {
    SCOPED_TRACE(kind);
    Bytes credits = Header(StatusData);
    const auto list = CreditsList();
    credits.insert(credits.end(), list.begin(), list.end());
    EXPECT_EQ(ResponseBytes(Request(kind, 46)), credits);

    Bytes identify = Header(StatusData);
    identify.insert(identify.end(), {1, 2, 3});
    // The path follows the three version bytes directly, with no length byte and no closing zero.
    identify.insert(identify.end(), path.begin(), path.end());
    EXPECT_EQ(ResponseBytes(Request(kind, 47)), identify);
  }
  // Both answers come from what the driver already holds, the version having been read during
  // Open.
  EXPECT_EQ(Sends(), 0);
}

TEST_F(AltoCommandsTest, OtherCommandsGetNoResponse) {
  PlugOpen();
  // 39 and 48 are the neighbours of the range 40 to 47. An unknown command leaves the response
  // empty, which differs from answering StatusDeviceError.
  for (std::uint8_t command : {0, 39, 48, 13, 0xF0}) {
    SCOPED_TRACE(int(command));
    EXPECT_TRUE(Request(Query, command).Empty());
  }
  EXPECT_TRUE(Request(Command, 39).Empty());
  EXPECT_TRUE(Request(Command, 48).Empty());
  EXPECT_EQ(Sends(), 0);
}

TEST_F(AltoCommandsTest, KeyIndexIsAlwaysNoKey) {
  // The device is plugged but not opened, so the answer does not depend on a handle or a known
  // layout.
  Plug();
  for (int code : {0, 1, 100, 255})
    EXPECT_EQ(alto->KeyIndex(static_cast<std::uint8_t>(code)), kNoKey);
}

}  // namespace
}  // namespace halcy::alto_test
