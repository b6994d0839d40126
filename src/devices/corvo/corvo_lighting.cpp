#include "devices/corvo/corvo_lighting.h"

#include "wire/wire_format.h"

namespace halcy {
namespace {

// Parts of a key: the look its last frame gave it (every lighting frame
// replaces a key's look whole), the colour the driver stores for commands 7
// and 135, and the colour-only frame that command 1 sends for one key.
constexpr std::uint8_t kLook = 1 << 0;
constexpr std::uint8_t kStoredColor = 1 << 1;
constexpr std::uint8_t kColorOnly = 1 << 2;
// Commands 12 and 255 change no key; each is kept as its own setting.
constexpr std::uint8_t kSettingOf12 = 1 << 3;
constexpr std::uint8_t kSettingOf255 = 1 << 4;
// The key code whose key also takes the colour-only frame.
constexpr std::uint8_t kColorOnlyKeyCode = 109;

}  // namespace

LightingEffect DescribeCorvoLighting(std::span<const std::uint8_t> request) {
  using Scope = LightingEffect::Scope;
  if (request.size() < 8 || request[4] != 1 || request[5] != 0) return {};
  const std::uint8_t command = request[6];
  const std::uint8_t keyCode = request[7];
  auto oneKey = [keyCode](std::uint8_t writes, std::uint8_t reads = 0) {
    return LightingEffect{
        .scope = Scope::OneKey, .slot = keyCode, .writes = writes, .reads = reads};
  };
  auto allKeys = [](std::uint8_t writes) {
    return LightingEffect{.scope = Scope::AllKeys, .writes = writes};
  };
  switch (command) {
    case kCommandKeyColor:
      return oneKey(kLook | kStoredColor | (keyCode == kColorOnlyKeyCode ? kColorOnly : 0));
    case kCommandKeyColorEffect1:
    case kCommandKeyColorEffect2:
      return oneKey(kLook | kStoredColor);
    case kCommandKeyEffect1:
    case kCommandTimedKeyEffect1:
      return oneKey(kLook, kStoredColor);
    case kCommandKeyColorEffect3:
    case kCommandKeyColorEffect4:
    case kCommandKeyColorEffect5:
    case kCommandKeyClear:
    case kCommandTimedKeyColor:
    case kCommandTimedKeyColorEffect1:
    case kCommandTimedKeyColorEffect2:
    case kCommandTimedKeyColorEffect3:
    case kCommandTimedKeyColorEffect4:
    case kCommandTimedKeyColorEffect5:
    case kCommandTimedKeyClear:
      return oneKey(kLook);
    case kCommandAllKeysColor:
    case kCommandAllKeysEffect1:
      return allKeys(kLook);
    case kCommandAllKeysColorEffect1:
    case kCommandAllKeysColorEffect2:
      return allKeys(kLook | kStoredColor);
    case kCommandAllKeysEffect2:
      return allKeys(kSettingOf12);
    case kCommandCommit:
      return allKeys(kSettingOf255);
    default:
      return {};
  }
}

}  // namespace halcy
