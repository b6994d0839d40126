#pragma once
// Everything the build knows about each keyboard model, as data: its number
// and name, USB ids and interfaces, what it can do, its effects and its keys.
// Each model keeps its facts in its driver folder (model_data.inc); the build
// gathers them into one table here, so that clients, the emulator and the
// service read the same facts without linking any driver.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace halcy {

// One addressable key. `code` is what a request names: the key code, or for a
// model without a key map the key index itself. Places are in quarter key
// units (4 is one standard key wide); row 0 is the top row.
//
// A model whose key map gives two codes to one key lists both; the second
// carries the first's code in `sameKeyAs` (0 for a key's own entry). A client
// that offers one light per physical key skips the entries with `sameKeyAs`.
struct KeyPlace {
  std::uint8_t code;
  const char* name;  // "Escape", "F1", "A", "Left Shift", "Keypad 7"
  std::uint8_t row;
  std::uint8_t column;  // left edge
  std::uint8_t width;
  // The name and place are our reading of the model's key index grid, not a
  // fact the maker published; a correction is a change of this one entry.
  bool inferred;
  std::uint8_t sameKeyAs = 0;
};

// What an effect's one number argument means, when it has one.
enum class ArgumentKind : std::uint8_t {
  None,
  Duration,  // seconds
  Speed,
  Brightness,
  Direction,
  Level,  // a byte the keyboard gives its own meaning
};

struct EffectArgument {
  ArgumentKind kind = ArgumentKind::None;
  std::uint8_t at = 0;  // request byte that carries it
  std::uint8_t min = 0;
  std::uint8_t max = 0;
};

// One lighting command as clients name it. Request bytes are counted from the
// start of the request (7 is the first argument).
struct EffectInfo {
  std::uint8_t command;
  const char* name;    // lower case; a key command and an all-keys command may share it
  std::uint8_t keyAt;  // request byte of the key code; 0: the command is for all keys
  bool colour;         // takes a colour
  // Request bytes of red, green and blue; a model whose colour is 16-bit
  // values names each value's low byte.
  std::array<std::uint8_t, 3> colourAt;
  // The request's length: the bytes the command reads.
  std::uint8_t length;
  EffectArgument argument = {};
  // What the command sets is shown only once a commit uploads the tables.
  bool shownAfterCommit = false;
  // A second copy of the colour the request carries (0: none).
  std::array<std::uint8_t, 3> colourAgainAt = {};
};

// Picks one HID top-level collection of a keyboard. Only the usage page and
// usage are compared; the interface number is for reference.
struct InterfaceSelector {
  std::uint16_t interfaceNumber;
  std::uint16_t usagePage;
  std::uint16_t usage;
};

struct ModelCapabilities {
  bool keyColour = false;       // a colour per key
  bool allKeysColour = false;   // one colour for every key in one request
  bool effects = false;         // lighting effects beyond a plain colour
  bool commit = false;          // lighting tables the keyboard takes on a commit
  bool firmwareUpdate = false;  // takes an Intel HEX firmware image
};

struct ModelData {
  std::uint8_t type;  // the model number its driver reports; unique in the build
  const char* name;   // lower case, as clients name the model
  const char* title;  // as a sentence names it: "Alto"
  std::span<const std::uint16_t> productIds;
  std::uint8_t interfaceCount;  // 1, or 2 when the model reads and writes on two
  InterfaceSelector selectorA;  // becomes the read interface
  InterfaceSelector selectorB;  // becomes the write interface; selectorA for one interface
  ModelCapabilities capabilities;
  // Accepted lighting commands are answered with done (20) or data (21)
  // rather than ok (0).
  bool answersDone = false;
  std::span<const EffectInfo> effects;
  std::span<const KeyPlace> keys;
};

// Every model of the build, in model-list order.
std::span<const ModelData* const> AllModelData();
// By name (any case), model number or product id; null when the build has none.
const ModelData* FindModelData(std::string_view name);
const ModelData* FindModelDataByType(std::uint8_t type);
const ModelData* FindModelDataByProduct(std::uint16_t productId);

// A model's key by its name (any case, blanks ignored: "left shift",
// "LeftShift") or its code; the key's own entry, never a second code's.
const KeyPlace* FindKey(const ModelData& model, std::string_view name);
const KeyPlace* FindKeyByCode(const ModelData& model, std::uint8_t code);
// A model's effect by name and target, or by command number.
const EffectInfo* FindEffect(const ModelData& model, std::string_view name, bool allKeys);
const EffectInfo* FindEffectByCommand(const ModelData& model, std::uint8_t command);

}  // namespace halcy
