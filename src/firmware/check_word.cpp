/*
 * Adds bytes modulo 65536, then mirrors the sum's 16 bits: the single byte 0x01 gives 0x8000, no
 * bytes give 0.
 */
#include "firmware/check_word.h"

namespace halcy {

std::uint16_t CheckWord(const std::uint8_t* bytes, std::size_t count) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum = static_cast<std::uint16_t>(sum + bytes[i]);
  std::uint16_t reversed = 0;
  for (int bit = 0; bit < 16; ++bit) {
    if (sum & (1u << bit)) reversed = static_cast<std::uint16_t>(reversed | (1u << (15 - bit)));
  }
  return reversed;
}

}  // namespace halcy
