#pragma once
// Reads an Intel HEX firmware file into the Alto's 64 KiB image and writes the
// image's stamped tail. Plain functions, so that the command-line client can
// preview a file with exactly the rules the update applies.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace halcy {

inline constexpr std::size_t kFirmwareImageSize = 65536;
using FirmwareImage = std::array<std::uint8_t, kFirmwareImageSize>;

// A line is read in pieces of at most this many characters, line end
// included; CR LF counts as one line end, so files read the same everywhere.
inline constexpr std::size_t kHexPieceLength = 1022;

enum class HexVerdict : std::uint8_t {
  Good,            // an end record was reached
  CannotOpen,      // the file could not be opened for reading
  NoRecordHeader,  // a line does not begin with ":", byte count, address and type
  BadData,         // a data byte of a data record is not two hex digits
  BadChecksum,     // a data record's checksum is missing, not hex, or wrong
  NoEndRecord,     // the text ended, or could not be read further, before an end record
};

struct HexReadResult {
  HexVerdict verdict = HexVerdict::NoEndRecord;
  // Line where reading stopped, counted from 1; 0 when nothing was read.
  std::size_t line = 0;
  // Data records stored into the image.
  std::size_t dataRecords = 0;

  bool Good() const { return verdict == HexVerdict::Good; }
};

// Fills `image` with 0xFF, then stores the data records of `text` into it,
// each byte at its 16-bit address modulo 65536. Record types other than data
// (0) and end (1) are skipped.
HexReadResult ParseIntelHex(std::string_view text, FirmwareImage& image);
// The same for a file; CannotOpen when it cannot be opened for reading.
HexReadResult ReadIntelHexFile(const char* path, FirmwareImage& image);

// A short English description of a verdict, for the client's preview.
const char* HexVerdictText(HexVerdict verdict);

// Image bytes 65520 on, whatever the file put there.
inline constexpr std::size_t kFirmwareTailOffset = 65520;
inline constexpr std::size_t kFirmwareStampCount = 9;
inline constexpr std::size_t kImageCheckWordOffset = 65531;

// Writes the tail the keyboard checks: the stamp nine times (65520-65528),
// two zeros, the image check word over bytes 0-65529 (low byte first at
// 65531), then 0xFF in 65533-65535.
void WriteFirmwareTail(FirmwareImage& image, std::uint8_t stamp);
// The check word over the whole image, announced in the update's header.
std::uint16_t UploadCheckWord(const FirmwareImage& image);

}  // namespace halcy
