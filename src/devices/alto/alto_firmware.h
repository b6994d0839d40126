#pragma once
// The Alto firmware upload's packets and result bytes.

#include <array>
#include <cstddef>
#include <cstdint>

#include "firmware/intel_hex.h"
#include "wire/wire_format.h"

namespace halcy {

inline constexpr std::uint32_t kFirmwareBlockCount = 1150;
inline constexpr std::size_t kFirmwareBlockSize = 57;
inline constexpr std::size_t kFirmwarePacketSize = 59;

// The 59 data bytes of command 8: 1, 0, 0, block count (32-bit LE), block
// size, upload check word (LE), zeros.
std::array<std::uint8_t, kFirmwarePacketSize> BuildFirmwareHeader(std::uint16_t uploadCheckWord);
// The 59 data bytes of command 9: block number (16-bit LE), then 57 image
// bytes from 57 x block; the last block carries 43 bytes and zeros.
std::array<std::uint8_t, kFirmwarePacketSize> BuildFirmwareBlock(const FirmwareImage& image,
                                                                 std::uint16_t block);

}  // namespace halcy
