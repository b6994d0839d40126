/*
 * Turns a keyboard's description into a spec that does not change, builds a starting state to go
 * with it, and joins the two into the record an SDK client reads. Spec and state are tied by
 * index: LED i has its key code, name and colour at i, and mode i has its colour and settings at
 * i. A state therefore goes only with the spec it was made from; nothing here checks the sizes
 * again.
 */
#include "controller.h"

#include <cstdio>

#include "keyboard_layout.h"

namespace halcy::openrgb {
namespace {

// Eleven characters hold "0x", eight digits and the closing zero: id 26 gives "0x0000001a".
std::string HexId(std::uint32_t id) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", id);
  return text;
}

// "pulse" is shown as "Pulse", "over-colour" as "Over-colour".
std::string ModeName(const char* name) {
  std::string text = name;
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  return text;
}

// The arguments a client's mode record has a field for. An effect with another kind of argument
// still becomes a mode, but its argument is left at the default.
bool IsModeArgument(ArgumentKind kind) {
  return kind == ArgumentKind::Speed || kind == ArgumentKind::Brightness ||
         kind == ArgumentKind::Direction;
}

}  // namespace

std::string ModelText(const ModelData* model) { return model ? model->title : "?"; }

ControllerSpec MakeControllerSpec(const KeyboardDescription& keyboard) {
  ControllerSpec spec;
  spec.keyboard = keyboard;
  // Without a model there are no keys and no modes, not even Direct. Such a spec can be described,
  // but must not be sent as a frame: sending reads the active mode and the model unchecked.
  if (keyboard.model == nullptr) return spec;
  const ModelData& model = *keyboard.model;
  const KeyboardLayout layout = LayoutOf(model);
  for (const KeyPlace* key : layout.keys) {
    spec.keys.push_back(key->code);
    spec.ledNames.push_back(LedName(*key));
  }
  spec.matrixHeight = layout.height;
  spec.matrixWidth = layout.width;
  spec.matrix = layout.matrix;
  // Direct goes in first because a new state's active mode is 0.
  spec.modes.push_back({"Direct", ModeKind::Direct, {}});
  if (model.capabilities.keyColour) spec.modes.push_back({"Static", ModeKind::Static, {}});
  // Every all-keys effect but the plain colour (that is Static) and commands
  // that light nothing (a commit, say: no colour and no effect name).
  for (const EffectInfo& effect : model.effects) {
    const std::string_view name = effect.name;
    if (effect.keyAt != 0 || name == "colour" || name == "finish" || name == "commit") continue;
    EffectCommand command{effect.command, effect.colour, {}};
    if (IsModeArgument(effect.argument.kind)) command.argument = effect.argument;
    spec.modes.push_back({ModeName(effect.name), ModeKind::Effect, command});
  }
  return spec;
}

// Saved profiles are matched by this text, so a change to the order of the choices would part
// keyboards from the profiles saved for them.
std::string StableSerial(const KeyboardDescription& keyboard) {
  if (!keyboard.serial.empty()) return keyboard.serial;
  if (!keyboard.identity.empty()) return keyboard.identity;
  return HexId(keyboard.deviceId);
}

ControllerState InitialState(const ControllerSpec& spec) {
  ControllerState state;
  state.colours.assign(spec.keys.size(), Rgb{});
  // The mode colours start white while the LEDs start black, so a colour mode chosen before a
  // client names a colour still lights the keys.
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
    // The settings are told back as stored, even outside the range given below; the limit is
    // applied only when a frame is sent.
    const ModeSettings& settings = state.modeSettings[i];
    fields.speed = settings.speed;
    fields.brightness = settings.brightness;
    fields.direction = settings.direction;
    // The effect's one number, with the range the model data gives it.
    const EffectArgument& argument = mode.effect.argument;
    if (argument.kind == ArgumentKind::Speed) {
      fields.flags |= kModeFlagHasSpeed;
      fields.speedMin = argument.min;
      fields.speedMax = argument.max;
    } else if (argument.kind == ArgumentKind::Brightness) {
      fields.flags |= kModeFlagHasBrightness;
      fields.brightnessMin = argument.min;
      fields.brightnessMax = argument.max;
    } else if (argument.kind == ArgumentKind::Direction) {
      fields.flags |= kModeFlagHasDirectionLR;
    }
    if (mode.kind == ModeKind::Direct) {
      fields.flags |= kModeFlagHasPerLedColor;
      fields.colorMode = kColorModePerLed;
    } else if (mode.takesColour()) {
      fields.flags |= kModeFlagHasModeSpecificColor;
      fields.colorMode = kColorModeModeSpecific;
      // Both limits are 1 because one colour is used. The stored list may be longer if a client
      // sent more; its first entry is the one that counts.
      fields.colorsMin = fields.colorsMax = 1;
      fields.colours = settings.colours;
    }
    data.modes.push_back(std::move(fields));
  }
  ZoneInfo zone;
  zone.name = "Keyboard";
  zone.type = kZoneTypeMatrix;
  zone.ledCount = static_cast<std::uint32_t>(spec.keys.size());
  zone.matrixHeight = spec.matrixHeight;
  zone.matrixWidth = spec.matrixWidth;
  zone.matrix = spec.matrix;
  data.zones.push_back(std::move(zone));
  for (std::size_t i = 0; i < spec.keys.size(); ++i) {
    data.leds.push_back({spec.ledNames[i], spec.keys[i]});
  }
  data.colours = state.colours;
  return data;
}

}  // namespace halcy::openrgb
