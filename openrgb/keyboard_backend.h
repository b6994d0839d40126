#pragma once
// What the SDK server needs of the keyboards, whatever carries it: the list
// of connected keyboards and the lighting operations. The program's backend
// goes through the service's socket; tests use a recording fake.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sdk_protocol.h"
#include "wire/model_data.h"

namespace halcy::openrgb {

// The model as a sentence names it ("Corvo"); "?" for none.
std::string ModelText(const ModelData* model);

struct KeyboardDescription {
  std::uint32_t deviceId = 0;        // the service's id of the keyboard
  const ModelData* model = nullptr;  // never null for a listed keyboard
  std::uint16_t productId = 0;
  std::string firmware;  // "7.3.248"
  std::string path;      // HID path; empty when the service did not say
  // What stays the same across a re-plug: the USB serial number (empty when
  // the keyboard has none) and the service's stable identity (the serial,
  // else model and path); both empty from a service that does not say.
  std::string serial;
  std::string identity;
  friend bool operator==(const KeyboardDescription&, const KeyboardDescription&) = default;
};

// An all-keys effect by the service's command number (the numbers
// halcyctl's effect command takes), as the model data gives it.
struct EffectCommand {
  std::uint8_t command = 0;
  bool takesColour = false;
  EffectArgument argument{};  // its one number (speed, brightness, direction), if any
};

// Called from one thread at a time (the keyboard hub's). Every operation
// returns false when the service refused it or could not be reached; the
// backend reconnects on its own on a later call.
class KeyboardBackend {
 public:
  virtual ~KeyboardBackend() = default;
  // The connected keyboards in the service's order; null when the service
  // cannot be reached.
  virtual std::optional<std::vector<KeyboardDescription>> ListKeyboards() = 0;
  // One key by its key code (the Alto: by its key index).
  virtual bool SetKeyColour(const KeyboardDescription& keyboard, std::uint8_t key,
                            const Rgb& colour) = 0;
  // Every key one colour (Basso, Corvo).
  virtual bool SetAllKeys(const KeyboardDescription& keyboard, const Rgb& colour) = 0;
  // `value` is the effect's argument, when it has one.
  virtual bool SetEffect(const KeyboardDescription& keyboard, const EffectCommand& effect,
                         const Rgb& colour, std::uint8_t value) = 0;
  // Sends the lighting tables (Basso).
  virtual bool Commit(const KeyboardDescription& keyboard) = 0;

  // Follows the service's list: calls `changed` once when following begins
  // and again after every change of the list, until Interrupt or until the
  // connection ends. Unsupported at once when the service does not tell of
  // changes; the caller then asks for the list now and then instead.
  enum class WatchEnd { Interrupted, Lost, Unsupported };
  virtual WatchEnd WatchList(const std::function<void()>& changed) {
    (void)changed;
    return WatchEnd::Unsupported;
  }
  // Any thread: makes a WatchList under way return Interrupted.
  virtual void Interrupt() {}
  // Asks the service to look for keyboards now.
  virtual bool Rescan() { return false; }
  // Not used for a while: what it holds of the service (a connection, one
  // of its few client slots) may go back until the next call.
  virtual void Release() {}
};

}  // namespace halcy::openrgb
