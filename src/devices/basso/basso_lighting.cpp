#include "devices/basso/basso_lighting.h"

#include "wire/wire_format.h"

namespace halcy {
namespace {

// Parts of a key: one per table, and the colour and effect that commands 9
// to 11 show at once.
constexpr std::uint8_t kPrimaryColor = 1 << 0;
constexpr std::uint8_t kPrimaryEffect = 1 << 1;
constexpr std::uint8_t kSecondaryColor = 1 << 2;
constexpr std::uint8_t kSecondaryEffect = 1 << 3;
constexpr std::uint8_t kSecondaryParam = 1 << 4;
constexpr std::uint8_t kShownNow = 1 << 5;

}  // namespace

LightingEffect DescribeBassoLighting(std::span<const std::uint8_t> request) {
  using Scope = LightingEffect::Scope;
  if (request.size() < 7 || request[4] != 1 || request[5] != 0) return {};
  const std::uint8_t command = request[6];
  if (command == kCommandCommit) return {.scope = Scope::Commit};
  auto allKeys = [](std::uint8_t writes) {
    return LightingEffect{.scope = Scope::AllKeys, .writes = writes, .awaitsCommit = true};
  };
  switch (command) {
    case kCommandAllKeysColor:
    case kCommandAllKeysColorEffect1:
    case kCommandAllKeysColorEffect2:
      return allKeys(kPrimaryColor | kPrimaryEffect);
    case kCommandAllKeysEffect1:
    case kCommandAllKeysEffect2:
      return allKeys(kPrimaryEffect);
    default:
      break;
  }
  if (request.size() < 8) return {};
  auto oneKey = [&request](std::uint8_t writes, std::uint8_t reads = 0) {
    return LightingEffect{.scope = Scope::OneKey,
                          .slot = request[7],
                          .writes = writes,
                          .reads = reads,
                          .awaitsCommit = true};
  };
  switch (command) {
    case kCommandKeyColor:
      return oneKey(kPrimaryColor);
    case kCommandKeyColorEffect1:
    case kCommandKeyColorEffect2:
      return oneKey(kPrimaryColor | kPrimaryEffect);
    case kCommandKeyEffect1:
    case kCommandKeyClear:
      return oneKey(kPrimaryEffect);
    case kCommandKeyColorEffect3:
    case kCommandKeyColorEffect4:
    case kCommandKeyColorEffect5:
      return oneKey(kSecondaryColor | kShownNow);
    case kCommandTimedKeyColor:
    case kCommandTimedKeyColorEffect1:
    case kCommandTimedKeyColorEffect2:
      return oneKey(kSecondaryColor | kSecondaryParam | kSecondaryEffect);
    case kCommandTimedKeyEffect1:
      return oneKey(kSecondaryEffect | kSecondaryParam);
    case kCommandTimedKeyColorEffect3:
    case kCommandTimedKeyColorEffect4:
    case kCommandTimedKeyColorEffect5:
      return oneKey(kSecondaryColor | kSecondaryEffect);
    case kCommandTimedKeyClear:
      return oneKey(kSecondaryColor | kSecondaryEffect, kPrimaryColor);
    default:
      // 17 re-selects the profile and leaves the tables as they are.
      return {};
  }
}

}  // namespace halcy
