#include "key_codes.h"

#include "devices/alto/alto_tables.h"

namespace halcy::openrgb {
namespace {

// The Basso and Corvo key maps sit inside their drivers' sources, which need
// hidapi; what a client may rely on is their extent: every code from 1 up to
// the map's end has a key, code 0 has none.
constexpr std::uint8_t kCorvoKeyCodes = 112;
constexpr std::uint8_t kBassoKeyCodes = 118;

std::vector<std::uint8_t> CodesBelow(std::uint8_t end) {
  std::vector<std::uint8_t> keys;
  for (unsigned code = 1; code < end; ++code) keys.push_back(static_cast<std::uint8_t>(code));
  return keys;
}

}  // namespace

std::vector<std::uint8_t> AddressableKeys(KeyboardModel model) {
  switch (model) {
    case KeyboardModel::Alto: {
      // The layout code that picks the bank map is not visible to clients;
      // map A is the layout the keyboards report by default.
      std::vector<std::uint8_t> keys;
      for (std::size_t index = 0; index < kBankMapASize; ++index) {
        const auto key = static_cast<std::uint8_t>(index);
        if (BaseBank(kLayoutBankMapA, key) != kNoBank) keys.push_back(key);
      }
      return keys;
    }
    case KeyboardModel::Basso:
      return CodesBelow(kBassoKeyCodes);
    case KeyboardModel::Corvo:
      return CodesBelow(kCorvoKeyCodes);
  }
  return {};
}

}  // namespace halcy::openrgb
