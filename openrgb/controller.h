#pragma once
// One keyboard as the SDK presents it: a keyboard-type controller with one
// matrix zone laid out as the model's keys, one LED per physical key, and
// the modes the model's all-keys effects give.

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
  std::vector<std::uint8_t> keys;  // LED i is key code keys[i]
  std::vector<std::string> ledNames;
  std::uint32_t matrixHeight = 0, matrixWidth = 0;
  std::vector<std::uint32_t> matrix;
  std::vector<ModeSpec> modes;  // mode 0 is Direct
};

ControllerSpec MakeControllerSpec(const KeyboardDescription& keyboard);

// What a client last set of a mode beyond choosing it, kept whole and told
// back as sent.
struct ModeSettings {
  std::uint32_t speed = 0;
  std::uint32_t brightness = 0;
  std::uint32_t direction = 0;
  std::vector<Rgb> colours;
  friend bool operator==(const ModeSettings&, const ModeSettings&) = default;
};

// The state that changes while the program runs.
struct ControllerState {
  std::int32_t activeMode = 0;
  std::vector<Rgb> colours;                // one per LED
  std::vector<Rgb> modeColours;            // one per mode; used by modes that take a colour
  std::vector<ModeSettings> modeSettings;  // one per mode
};

ControllerState InitialState(const ControllerSpec& spec);

ControllerData DescribeController(const ControllerSpec& spec, const ControllerState& state);

// The serial a client finds the keyboard by again after a re-plug: its USB
// serial, else the service's stable identity; the device id only from a
// service that tells neither.
std::string StableSerial(const KeyboardDescription& keyboard);

}  // namespace halcy::openrgb
