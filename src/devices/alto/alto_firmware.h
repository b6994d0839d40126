#pragma once
// The Alto firmware upload's packets and result bytes.

#include <array>
#include <cstddef>
#include <cstdint>

#include "devices/alto/intel_hex.h"

namespace halcy {

inline constexpr std::uint32_t kFirmwareBlockCount = 1150;
inline constexpr std::size_t kFirmwareBlockSize = 57;
inline constexpr std::size_t kFirmwarePacketSize = 59;

// The byte an update answers with (status StatusResult). Every early stop has
// its own value, so that no failure reads as a completed upload.
enum FirmwareResult : std::uint8_t {
  FirmwareFlashed = 0,        // all 1150 blocks acknowledged
  FirmwareCannotOpen = 1,     // the file cannot be opened for reading
  FirmwareBadPath = 2,        // the path in the request does not match its length byte
  FirmwareBadFile = 3,        // not a valid Intel HEX file; nothing was sent
  FirmwareHeaderRefused = 4,  // the keyboard did not acknowledge the header
  FirmwareBlockRefused = 5,   // a block was not acknowledged; later blocks not sent
  FirmwareKeyboardGone = 6,   // the keyboard went away during the upload
  FirmwareStopping = 7,       // the service began to stop; the upload was abandoned
  FirmwareNoMemory = 255,     // no memory for the path
};

// The 59 data bytes of command 8: 1, 0, 0, block count (32-bit LE), block
// size, upload check word (LE), zeros.
std::array<std::uint8_t, kFirmwarePacketSize> BuildFirmwareHeader(std::uint16_t uploadCheckWord);
// The 59 data bytes of command 9: block number (16-bit LE), then 57 image
// bytes from 57 x block; the last block carries 43 bytes and zeros.
std::array<std::uint8_t, kFirmwarePacketSize> BuildFirmwareBlock(const FirmwareImage& image,
                                                                 std::uint16_t block);

}  // namespace halcy
