#include "devices/basso/basso_lighting.h"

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
  if (command == 255) return {.scope = Scope::Commit};
  auto allKeys = [](std::uint8_t writes) {
    return LightingEffect{.scope = Scope::AllKeys, .writes = writes, .awaitsCommit = true};
  };
  switch (command) {
    case 2:
    case 4:
    case 6:
      return allKeys(kPrimaryColor | kPrimaryEffect);
    case 8:
    case 12:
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
    case 1:
      return oneKey(kPrimaryColor);
    case 3:
    case 5:
      return oneKey(kPrimaryColor | kPrimaryEffect);
    case 7:
    case 64:
      return oneKey(kPrimaryEffect);
    case 9:
    case 10:
    case 11:
      return oneKey(kSecondaryColor | kShownNow);
    case 129:
    case 131:
    case 133:
      return oneKey(kSecondaryColor | kSecondaryParam | kSecondaryEffect);
    case 135:
      return oneKey(kSecondaryEffect | kSecondaryParam);
    case 137:
    case 138:
    case 139:
      return oneKey(kSecondaryColor | kSecondaryEffect);
    case 192:
      return oneKey(kSecondaryColor | kSecondaryEffect, kPrimaryColor);
    default:
      // 17 re-selects the profile and leaves the tables as they are.
      return {};
  }
}

}  // namespace halcy
