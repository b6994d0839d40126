#pragma once
// The Alto's built-in tables: key-bank maps, the level rescale of one
// firmware release, and the credits list.

#include <cstddef>
#include <cstdint>
#include <span>

namespace halcy {

inline constexpr std::uint8_t kLayoutBankMapA = 0x11;
inline constexpr std::uint8_t kLayoutBankMapB = 0x12;
inline constexpr std::size_t kBankMapASize = 168;
inline constexpr std::size_t kBankMapBSize = 216;
inline constexpr std::uint8_t kNoBank = 0xFF;

// Base bank 0-2 of a key index under the layout's map; kNoBank when the
// layout has no map or the key index has no entry (also beyond the map).
std::uint8_t BaseBank(std::uint8_t layoutCode, std::uint8_t keyIndex);
bool HasBankMap(std::uint8_t layoutCode);

// The bank that command 40 sends in place of the client's selector.
std::uint8_t TranslateSelector(std::uint8_t layoutCode, std::uint8_t selector,
                               std::uint8_t keyIndex);

// Firmware 7.3.248 takes levels on a 0-3200 scale instead of 0-255. Values
// above 255 are taken as 255.
std::uint16_t RescaleLevel(std::uint16_t value);
bool NeedsLevelRescale(const std::uint8_t (&versionBytes)[3]);

// Command 46's payload: eleven UTF-16LE lines, each ending in CR LF and its
// own zero unit.
std::span<const std::uint8_t> CreditsList();

}  // namespace halcy
