#include "controller.h"

#include <cstdio>

#include "key_codes.h"

namespace halcy::openrgb {
namespace {

// The all-keys effects both table-driven models take, by command number.
const EffectCommand kAllKeysEffects[] = {{4, true}, {6, true}, {8, false}, {12, false}};

std::string HexId(std::uint32_t id) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", id);
  return text;
}

}  // namespace

std::string ModelText(KeyboardModel model) {
  switch (model) {
    case KeyboardModel::Alto:
      return "Alto";
    case KeyboardModel::Basso:
      return "Basso";
    case KeyboardModel::Corvo:
      return "Corvo";
  }
  return "?";
}

ControllerSpec MakeControllerSpec(const KeyboardDescription& keyboard) {
  ControllerSpec spec;
  spec.keyboard = keyboard;
  spec.keys = AddressableKeys(keyboard.model);
  spec.modes.push_back({"Direct", ModeKind::Direct, {}});
  spec.modes.push_back({"Static", ModeKind::Static, {}});
  // The Alto's lighting record has no all-keys effect the service knows of.
  if (keyboard.model != KeyboardModel::Alto) {
    for (const EffectCommand& effect : kAllKeysEffects) {
      spec.modes.push_back({"Effect " + std::to_string(effect.command), ModeKind::Effect, effect});
    }
  }
  return spec;
}

std::string StableSerial(const KeyboardDescription& keyboard) {
  if (!keyboard.serial.empty()) return keyboard.serial;
  if (!keyboard.identity.empty()) return keyboard.identity;
  return HexId(keyboard.deviceId);
}

ControllerState InitialState(const ControllerSpec& spec) {
  ControllerState state;
  state.colours.assign(spec.keys.size(), Rgb{});
  state.modeColours.assign(spec.modes.size(), Rgb{0xFF, 0xFF, 0xFF});
  state.modeSettings.resize(spec.modes.size());
  for (std::size_t i = 0; i < spec.modes.size(); ++i) {
    if (spec.modes[i].takesColour()) state.modeSettings[i].colours = {state.modeColours[i]};
  }
  return state;
}

ControllerData DescribeController(const ControllerSpec& spec, const ControllerState& state) {
  const KeyboardDescription& keyboard = spec.keyboard;
  ControllerData data;
  data.type = kDeviceTypeKeyboard;
  data.name = "Halcy " + ModelText(keyboard.model);
  data.vendor = "Halcy";
  data.description = "Halcy " + ModelText(keyboard.model) + " keyboard, through the Halcy service";
  data.version = keyboard.firmware;
  data.serial = StableSerial(keyboard);
  data.location = "HID: " + keyboard.path;
  data.activeMode = state.activeMode;
  for (std::size_t i = 0; i < spec.modes.size(); ++i) {
    const ModeSpec& mode = spec.modes[i];
    ModeFields fields;
    fields.name = mode.name;
    fields.value = static_cast<std::int32_t>(i);
    const ModeSettings& settings = state.modeSettings[i];
    fields.speed = settings.speed;
    fields.brightness = settings.brightness;
    fields.direction = settings.direction;
    if (mode.kind == ModeKind::Direct) {
      fields.flags = kModeFlagHasPerLedColor;
      fields.colorMode = kColorModePerLed;
    } else if (mode.takesColour()) {
      fields.flags = kModeFlagHasModeSpecificColor;
      fields.colorMode = kColorModeModeSpecific;
      fields.colorsMin = fields.colorsMax = 1;
      fields.colours = settings.colours;
    }
    data.modes.push_back(std::move(fields));
  }
  data.zones.push_back({"Keyboard", kZoneTypeLinear, static_cast<std::uint32_t>(spec.keys.size())});
  for (std::uint8_t key : spec.keys) data.leds.push_back({"Key " + std::to_string(key), key});
  data.colours = state.colours;
  return data;
}

}  // namespace halcy::openrgb
