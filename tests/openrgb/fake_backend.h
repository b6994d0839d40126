/*
 * Stands in for the service in the hub tests. Each setter is turned into a line of text such as
 * "Corvo key 1 0000ff", which is stored and then looked up among the refused lines to decide the
 * result. A test fills in the keyboards, drives the hub and compares the lines it takes.
 */
#pragma once
// A keyboard backend that records every operation as a line of text.

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "keyboard_backend.h"

namespace halcy::openrgb::testing {

// Six digits and the terminating zero fill the seven bytes exactly.
inline std::string Hex(const Rgb& colour) {
  char text[7];
  std::snprintf(text, sizeof text, "%02x%02x%02x", colour.r, colour.g, colour.b);
  return text;
}

class FakeBackend : public KeyboardBackend {
 public:
  // No value means the service cannot be reached, which differs from an empty list.
  std::optional<std::vector<KeyboardDescription>> ListKeyboards() override {
    if (!reachable) return std::nullopt;
    return keyboards;
  }
  bool SetKeyColour(const KeyboardDescription& keyboard, std::uint8_t key,
                    const Rgb& colour) override {
    return Record(keyboard, "key " + std::to_string(key) + " " + Hex(colour));
  }
  bool SetAllKeys(const KeyboardDescription& keyboard, const Rgb& colour) override {
    return Record(keyboard, "all " + Hex(colour));
  }
  // A value of zero is left out of the line: "effect 4 0000ff", but "effect 4 0000ff 3" for 3.
  bool SetEffect(const KeyboardDescription& keyboard, const EffectCommand& effect,
                 const Rgb& colour, std::uint8_t value) override {
    return Record(keyboard, "effect " + std::to_string(effect.command) + " " + Hex(colour) +
                                (value != 0 ? " " + std::to_string(value) : ""));
  }
  bool Commit(const KeyboardDescription& keyboard) override { return Record(keyboard, "commit"); }

  // The swap empties the record, so the next call returns just what came later.
  std::vector<std::string> Take() {
    std::vector<std::string> taken;
    taken.swap(calls);
    return taken;
  }

  std::vector<KeyboardDescription> keyboards;
  bool reachable = true;
  std::set<std::string> refused;  // operations (as recorded) that fail
  std::vector<std::string> calls;

 private:
  // A refused operation is recorded too, so tests can see that it was tried.
  bool Record(const KeyboardDescription& keyboard, const std::string& what) {
    const std::string line = ModelText(keyboard.model) + " " + what;
    calls.push_back(line);
    return refused.count(line) == 0;
  }
};

inline const ModelData* AltoModel() { return FindModelData("alto"); }
inline const ModelData* BassoModel() { return FindModelData("basso"); }
inline const ModelData* CorvoModel() { return FindModelData("corvo"); }

inline KeyboardDescription Keyboard(const ModelData* model, std::uint32_t id) {
  KeyboardDescription keyboard;
  keyboard.deviceId = id;
  keyboard.model = model;
  keyboard.firmware = "1.2.3";
  keyboard.path = "hidsim/" + ModelText(model);
  return keyboard;
}

}  // namespace halcy::openrgb::testing
