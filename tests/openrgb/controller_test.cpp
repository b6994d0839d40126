#include "controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_backend.h"

namespace halcy::openrgb {
namespace {

using ::testing::ElementsAre;
using testing::Keyboard;

std::vector<std::string> ModeNames(const ControllerData& data) {
  std::vector<std::string> names;
  for (const ModeFields& mode : data.modes) names.push_back(mode.name);
  return names;
}

TEST(Controller, EachModelAsAKeyboardController) {
  struct Case {
    KeyboardModel model;
    std::size_t leds;
    std::uint32_t firstKey, lastKey;
    std::size_t modes;
  };
  // Alto: the key indexes of its bank map; Basso and Corvo: key codes 1 up
  // to their maps' ends.
  const Case cases[] = {
      {KeyboardModel::Alto, 138, 0, 167, 2},
      {KeyboardModel::Basso, 117, 1, 117, 6},
      {KeyboardModel::Corvo, 111, 1, 111, 6},
  };
  for (const Case& c : cases) {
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
    ASSERT_EQ(data.zones.size(), 1u);
    EXPECT_EQ(data.zones[0].ledCount, c.leds) << model;
    ASSERT_EQ(data.leds.size(), c.leds) << model;
    EXPECT_EQ(data.leds.front().value, c.firstKey) << model;
    EXPECT_EQ(data.leds.back().value, c.lastKey) << model;
    EXPECT_EQ(data.leds.back().name, "Key " + std::to_string(c.lastKey));
    EXPECT_EQ(data.modes.size(), c.modes) << model;
    EXPECT_EQ(data.colours.size(), c.leds);
  }
}

TEST(Controller, ModeFieldsSayWhatEachModeTakes) {
  const ControllerSpec spec = MakeControllerSpec(Keyboard(KeyboardModel::Basso, 1));
  ControllerState state = InitialState(spec);
  state.modeSettings[1].colours = {{1, 2, 3}};
  state.activeMode = 1;
  const ControllerData data = DescribeController(spec, state);
  EXPECT_THAT(ModeNames(data),
              ElementsAre("Direct", "Static", "Effect 4", "Effect 6", "Effect 8", "Effect 12"));
  EXPECT_EQ(data.activeMode, 1);
  EXPECT_EQ(data.modes[0].flags, kModeFlagHasPerLedColor);
  EXPECT_EQ(data.modes[0].colorMode, kColorModePerLed);
  EXPECT_EQ(data.modes[1].flags, kModeFlagHasModeSpecificColor);
  EXPECT_THAT(data.modes[1].colours, ElementsAre(Rgb{1, 2, 3}));
  EXPECT_EQ(data.modes[4].flags, 0u) << "effect 8 carries no colour";
  EXPECT_TRUE(data.modes[4].colours.empty());
  for (std::size_t i = 0; i < data.modes.size(); ++i) {
    EXPECT_EQ(data.modes[i].value, static_cast<std::int32_t>(i));
  }
}

}  // namespace
}  // namespace halcy::openrgb
