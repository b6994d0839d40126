/*
 * Turns the two bank map texts and the credits lines into byte arrays at compile time, and answers
 * lookups from them at run time. TranslateSelector combines a key's base bank with the client's
 * selector, while RescaleLevel converts levels for the one firmware version that NeedsLevelRescale
 * recognises. Nothing here changes after the build, so the functions share no mutable state.
 */
#include "devices/alto/alto_tables.h"

#include <array>
#include <string_view>

namespace halcy {
namespace {

// Digits are base banks, '-' marks a key index without an entry; spaces
// only group the digits for reading.
constexpr std::string_view kBankMapAText =
    "111 1-- --- --- --- --- 222 22-"
    "00- 000 0-0 011 111 112 222 222"
    "000 000 000 011 111 122 222 222"
    "000 000 000 111 11- 111 122 22-"
    "00- 000 000 011 111 1-- -22 222"
    "000 000 000 011 111 1-2 -22 2-2"
    "-00 000 -0- 111 11- 112 222 222";

// Rows hold 24 entries and are joined without a break, so a key index is 24 x row + column. Nine
// rows make the 216 entries; map A has seven, which makes 168.
constexpr std::string_view kBankMapBText =
    "0-- --- --- --- --1 111 222 -22"
    "00- 000 0-0 011 111 112 222 222"
    "000 000 000 011 111 122 222 222"
    "000 000 000 111 11- 111 122 222"
    "00- 000 000 011 111 1-- -22 222"
    "000 000 000 011 111 1-2 -22 2-2"
    "000 00- -0- 111 11- 112 222 222"
    "0-- --- --- --- --- --- --- --2"
    "0-- --- --- --- --- --- --- --2";

template <std::size_t N>
constexpr std::array<std::uint8_t, N> ParseBankMap(std::string_view text) {
  std::array<std::uint8_t, N> map{};
  std::size_t n = 0;
  for (char c : text) {
    if (c == ' ') continue;
    // Both maps are constexpr, so reaching a throw stops the build instead of raising an exception
    // at run time.
    if (n == N) throw "bank map text too long";
    map[n++] = c == '-' ? kNoBank : static_cast<std::uint8_t>(c - '0');
  }
  if (n != N) throw "bank map text too short";
  return map;
}

constexpr auto kBankMapA = ParseBankMap<kBankMapASize>(kBankMapAText);
constexpr auto kBankMapB = ParseBankMap<kBankMapBSize>(kBankMapBText);

constexpr std::u16string_view kCreditLines[] = {
    u"Halcy Tovi-Service",
    u"Alto keyboard driver",
    u"Sequenced packets",
    u"Bank maps and effects",
    u"Firmware from HEX",
    u"Emulated Alto",
    u"Thanks to all testers",
    u"for keys and lights",
    u"Made with care",
    u"Shine on",
    u"Enjoy!",
};

constexpr std::size_t CreditsSize() {
  std::size_t units = 0;
  // The 3 extra units are the CR, LF and zero that kCredits writes after each line, and the two
  // must stay in step. "Enjoy!" takes 6 + 3 units, or 18 bytes.
  for (auto line : kCreditLines) units += line.size() + 3;
  return units * 2;
}

constexpr auto kCredits = [] {
  std::array<std::uint8_t, CreditsSize()> bytes{};
  std::size_t at = 0;
  auto put = [&](char16_t unit) {
    bytes[at++] = static_cast<std::uint8_t>(unit);
    bytes[at++] = static_cast<std::uint8_t>(unit >> 8);
  };
  for (auto line : kCreditLines) {
    for (char16_t unit : line) put(unit);
    put(u'\r');
    put(u'\n');
    put(0);
  }
  return bytes;
}();

}  // namespace

bool HasBankMap(std::uint8_t layoutCode) {
  return layoutCode == kLayoutBankMapA || layoutCode == kLayoutBankMapB;
}

std::uint8_t BaseBank(std::uint8_t layoutCode, std::uint8_t keyIndex) {
  if (layoutCode == kLayoutBankMapA)
    return keyIndex < kBankMapA.size() ? kBankMapA[keyIndex] : kNoBank;
  if (layoutCode == kLayoutBankMapB)
    return keyIndex < kBankMapB.size() ? kBankMapB[keyIndex] : kNoBank;
  return kNoBank;
}

// Selector 3 gives bank 0 under any layout, and a layout without a map passes other selectors
// through. Otherwise the selector is an offset from the key's base bank: under map A, key index 18
// has base 2, so selector 2 gives (2 + 2) % 3 = 1. Selectors above 3 count as offset 0.
std::uint8_t TranslateSelector(std::uint8_t layoutCode, std::uint8_t selector,
                               std::uint8_t keyIndex) {
  if (selector == 3) return 0;
  if (!HasBankMap(layoutCode)) return selector;
  const std::uint8_t base = BaseBank(layoutCode, keyIndex);
  if (base == kNoBank) return 0;
  const std::uint8_t offset = selector < 3 ? selector : 0;
  return static_cast<std::uint8_t>((base + offset) % 3);
}

std::uint16_t RescaleLevel(std::uint16_t value) {
  const unsigned v = value > 255 ? 255u : value;
  // Nearest integer of v * 3200 / 255; no value falls on a half.
  return static_cast<std::uint16_t>((v * 3200 * 2 + 255) / 510);
}

bool NeedsLevelRescale(const std::uint8_t (&versionBytes)[3]) {
  return versionBytes[0] == 7 && versionBytes[1] == 3 && versionBytes[2] == 248;
}

std::span<const std::uint8_t> CreditsList() { return kCredits; }

}  // namespace halcy
