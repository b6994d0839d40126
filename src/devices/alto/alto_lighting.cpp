#include "devices/alto/alto_lighting.h"

#include "wire/wire_format.h"

namespace halcy {
namespace {

// Parts of the lighting: the key record of command 40, and the settings of
// commands 43, 44 and 45, one part each.
constexpr std::uint8_t kKeyRecord = 1 << 0;
constexpr std::uint8_t kSettingOf43 = 1 << 1;

}  // namespace

LightingEffect DescribeAltoLighting(std::span<const std::uint8_t> request) {
  using Scope = LightingEffect::Scope;
  // Either request kind runs these commands.
  if (request.size() < 7) return {};
  const std::uint8_t command = request[6];
  if (command == kCommandAltoLighting) {
    if (request.size() < 10) return {};
    // One record per selector and key index as the client names them: two
    // selectors that meet in one bank are kept apart, which only costs room.
    const auto slot = static_cast<std::uint16_t>(request[9] | (request[7] << 8));
    return {.scope = Scope::OneKey, .slot = slot, .writes = kKeyRecord};
  }
  if (command >= kCommandAltoSend1 && command <= kCommandAltoSend3) {
    return {.scope = Scope::AllKeys,
            .writes = static_cast<std::uint8_t>(kSettingOf43 << (command - kCommandAltoSend1))};
  }
  return {};
}

}  // namespace halcy
