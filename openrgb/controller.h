#pragma once
// One keyboard as the SDK presents it: a keyboard-type controller with one
// zone, one LED per addressable key, and the modes the model can carry.

#include <cstdint>
#include <string>
#include <vector>

#include "keyboard_backend.h"
#include "sdk_protocol.h"

namespace halcy::openrgb {

enum class ModeKind {
  Direct,  // per-LED colours, as clients stream them
  Static,  // one colour on every key
  Effect,  // one of the model's all-keys effects
};

struct ModeSpec {
  std::string name;
  ModeKind kind = ModeKind::Direct;
  EffectCommand effect;  // Effect only
  bool takesColour() const { return kind == ModeKind::Static || effect.takesColour; }
};

struct ControllerSpec {
  KeyboardDescription keyboard;
  std::vector<std::uint8_t> keys;  // LED i is key keys[i]
  std::vector<ModeSpec> modes;     // mode 0 is Direct
};

ControllerSpec MakeControllerSpec(const KeyboardDescription& keyboard);

// The state that changes while the program runs.
struct ControllerState {
  std::int32_t activeMode = 0;
  std::vector<Rgb> colours;      // one per LED
  std::vector<Rgb> modeColours;  // one per mode; used by modes that take a colour
};

ControllerState InitialState(const ControllerSpec& spec);

ControllerData DescribeController(const ControllerSpec& spec, const ControllerState& state);

}  // namespace halcy::openrgb
