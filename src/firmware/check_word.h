#pragma once

#include <cstddef>
#include <cstdint>

namespace halcy {

// The Alto's check word: the 16-bit sum of the bytes (wrapping) with its bits
// reversed, bit i becoming bit 15 - i. Guards every packet and the firmware
// image.
std::uint16_t CheckWord(const std::uint8_t* bytes, std::size_t count);

}  // namespace halcy
