/*
 * Checks how a listed keyboard is presented as a lighting controller. A keyboard description is
 * turned into a spec, and the spec together with a controller state gives the data that is checked
 * here: identity texts, LEDs, a matrix zone and modes. LEDs are found by index, and the matrix
 * cells hold those indexes, so the LED list and the map have to agree. The state supplies what
 * changes at run time, such as the active mode and a mode's colours.
 */
#include "controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_backend.h"

namespace halcy::openrgb {
namespace {

using testing::AltoModel;
using testing::BassoModel;
using testing::CorvoModel;
using ::testing::ElementsAre;
using testing::Keyboard;

// Keeps the list's order, which the tests compare as well, because a mode is chosen by its
// position.
std::vector<std::string> ModeNames(const ControllerData& data) {
  std::vector<std::string> names;
  for (const ModeFields& mode : data.modes) names.push_back(mode.name);
  return names;
}

TEST(Controller, EachModelAsAKeyboardController) {
  // What differs between the models; firstKey and lastKey are key codes, while leds is a count.
  // They need not match: the Alto has 149 LEDs with codes running from 0 to 215.
  struct Case {
    const ModelData* model;
    std::size_t leds;
    std::uint32_t firstKey, lastKey;
    const char* lastName;
    std::vector<std::string> modes;
  };
  // One LED per physical key of the model data's layout: the Corvo's code
  // 111 is the key of code 54 again and is left out.
  const Case cases[] = {
      {AltoModel(), 149, 0, 215, "Key: Key 215", {"Direct", "Static"}},
      {BassoModel(),
       117,
       1,
       117,
       "Key: Extra 7",
       {"Direct", "Static", "Pulse", "Breathe", "Glow", "Cycle"}},
      {CorvoModel(),
       110,
       1,
       110,
       "Key: \\ (ISO)",
       {"Direct", "Static", "Pulse", "Breathe", "Glow", "Cycle"}},
  };
  for (const Case& c : cases) {
    // With no other identity to go by, this id must come back as the serial text, in hexadecimal.
    KeyboardDescription keyboard = Keyboard(c.model, 0xFFFFFE02);
    const ControllerSpec spec = MakeControllerSpec(keyboard);
    const ControllerData data = DescribeController(spec, InitialState(spec));
    const std::string model = ModelText(c.model);
    EXPECT_EQ(data.type, kDeviceTypeKeyboard);
    EXPECT_EQ(data.name, "Halcy " + model);
    EXPECT_EQ(data.vendor, "Halcy");
    EXPECT_EQ(data.version, "1.2.3");
    EXPECT_EQ(data.serial, "0xfffffe02") << "a service that tells no identity";
    EXPECT_EQ(data.location, "HID: hidsim/" + model);
    // Fatal, because zones[0] is read next.
    ASSERT_EQ(data.zones.size(), 1u);
    EXPECT_EQ(data.zones[0].type, kZoneTypeMatrix);
    EXPECT_EQ(data.zones[0].ledCount, c.leds) << model;
    ASSERT_EQ(data.leds.size(), c.leds) << model;
    EXPECT_EQ(data.leds.front().value, c.firstKey) << model;
    EXPECT_EQ(data.leds.back().value, c.lastKey) << model;
    EXPECT_EQ(data.leds.back().name, c.lastName) << model;
    EXPECT_EQ(ModeNames(data), c.modes) << model;
    EXPECT_EQ(data.colours.size(), c.leds);
    // Every LED in exactly one cell of the map.
    const ZoneInfo& zone = data.zones[0];
    // The map is one flat array, so its length has to be height times width. The height is widened
    // first so that the product is computed as size_t.
    ASSERT_EQ(zone.matrix.size(), std::size_t{zone.matrixHeight} * zone.matrixWidth);
    // Counts how often the map names each LED. A cell with an index past the last LED makes at()
    // throw, which fails the test instead of writing outside the vector.
    std::vector<int> seen(c.leds, 0);
    for (std::uint32_t cell : zone.matrix) {
      if (cell != kNoLed) ++seen.at(cell);
    }
    // A count of 0 is a key missing from the map, and 2 is a key placed twice.
    EXPECT_THAT(seen, ::testing::Each(1)) << model;
  }
}

// Where a few keys sit in the map, and what they are called.
TEST(Controller, CorvoMatrixPlacesKeysAsOnTheKeyboard) {
  const ControllerSpec spec = MakeControllerSpec(Keyboard(CorvoModel(), 1));
  const ControllerData data = DescribeController(spec, InitialState(spec));
  const ZoneInfo& zone = data.zones[0];
  EXPECT_EQ(zone.matrixHeight, 6u);
  EXPECT_EQ(zone.matrixWidth, 24u);
  // Cells lie row by row: with 24 columns, row 2, column 2 is cell 2 * 24 + 2 = 50. A gap reads as
  // "-".
  auto ledAt = [&](std::uint32_t row, std::uint32_t column) -> std::string {
    const std::uint32_t led = zone.matrix[row * zone.matrixWidth + column];
    return led == kNoLed ? "-" : data.leds[led].name;
  };
  EXPECT_EQ(ledAt(0, 0), "Key: Escape");
  EXPECT_EQ(ledAt(0, 1), "-") << "the gap before F1";
  EXPECT_EQ(ledAt(0, 2), "Key: F1");
  EXPECT_EQ(ledAt(1, 1), "Key: 1");
  EXPECT_EQ(ledAt(2, 0), "Key: Tab");
  // Q starts 1.5 key widths from the left edge and belongs in column 2, not column 1.
  EXPECT_EQ(ledAt(2, 2), "Key: Q") << "a key and a half to the right, after the wide Tab";
  EXPECT_EQ(ledAt(5, 0), "Key: Left Control");
  EXPECT_EQ(ledAt(3, 21), "Key: Number Pad 6");
  // The lambda is called on the spot, so the list can be const.
  const auto names = [&] {
    std::vector<std::string> all;
    for (const LedInfo& led : data.leds) all.push_back(led.name);
    return all;
  }();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Key: \\ (ANSI)"), 1) << "54 and 111 once";
}

// The flags tell a client where a mode's colours come from: one per LED, one for the mode, or none
// at all.
TEST(Controller, ModeFieldsSayWhatEachModeTakes) {
  const ControllerSpec spec = MakeControllerSpec(Keyboard(BassoModel(), 1));
  ControllerState state = InitialState(spec);
  // The colour is put in the state, not the spec, and must come out again in the described Static
  // mode.
  state.modeSettings[1].colours = {{1, 2, 3}};
  state.activeMode = 1;
  const ControllerData data = DescribeController(spec, state);
  EXPECT_THAT(ModeNames(data),
              ElementsAre("Direct", "Static", "Pulse", "Breathe", "Glow", "Cycle"));
  EXPECT_EQ(data.activeMode, 1);
  EXPECT_EQ(data.modes[0].flags, kModeFlagHasPerLedColor);
  EXPECT_EQ(data.modes[0].colorMode, kColorModePerLed);
  EXPECT_EQ(data.modes[1].flags, kModeFlagHasModeSpecificColor);
  EXPECT_THAT(data.modes[1].colours, ElementsAre(Rgb{1, 2, 3}));
  // Glow is mode 4 and must offer neither a colour flag nor a colour.
  EXPECT_EQ(data.modes[4].flags, 0u) << "glow carries no colour";
  EXPECT_TRUE(data.modes[4].colours.empty());
  // A mode's value is its own index in the list.
  for (std::size_t i = 0; i < data.modes.size(); ++i) {
    EXPECT_EQ(data.modes[i].value, static_cast<std::int32_t>(i));
  }
}

}  // namespace
}  // namespace halcy::openrgb
