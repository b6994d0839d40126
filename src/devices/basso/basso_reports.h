#pragma once

// The Basso wire format: 65-byte command reports out, 9-byte acknowledges in,
// and the per-key tables that travel in 60-byte chunks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace halcy::basso {

inline constexpr std::size_t kReportSize = 65;
inline constexpr std::size_t kAckSize = 9;
// Bytes 3 to 64 of a report.
inline constexpr std::size_t kArgumentSize = kReportSize - 3;
inline constexpr std::uint8_t kReportTag = 0x07;

inline constexpr std::size_t kKeyCount = 144;
inline constexpr std::size_t kChunkSize = 60;
inline constexpr std::size_t kColorStreamSize = 3 * kKeyCount;
inline constexpr std::size_t kTableChunks = 3;
inline constexpr std::size_t kColorChunks = 8;

// Byte of the accepted 0x81 acknowledge that holds the firmware version.
inline constexpr std::size_t kAckVersionByte = 6;

enum ReportCommand : std::uint8_t {
  SelectProfileReport = 0x01,
  PrimaryColorsReport = 0x09,
  SecondaryColorsReport = 0x0A,
  KeyColorNowReport = 0x0C,
  PrimaryEffectsReport = 0x0D,
  SecondaryEffectsReport = 0x0E,
  SecondaryParamsReport = 0x0F,
  KeyEffectNowReport = 0x42,
  QueryInfoReport = 0x81,
};

using Report = std::array<std::uint8_t, kReportSize>;
using Ack = std::array<std::uint8_t, kAckSize>;
using Color = std::array<std::uint8_t, 3>;
using ColorTable = std::array<Color, kKeyCount>;
using ByteTable = std::array<std::uint8_t, kKeyCount>;
using ColorStream = std::array<std::uint8_t, kColorStreamSize>;
// Profile, chunk index, then up to 60 stream bytes.
using ChunkArguments = std::array<std::uint8_t, 2 + kChunkSize>;

enum class AckVerdict { Accepted, NotYet, Rejected };

// 0x00 (report id), 0x07, the command, the arguments, zeros. Arguments beyond
// byte 64 do not fit and are dropped.
Report BuildReport(std::uint8_t command, std::span<const std::uint8_t> arguments);

// How the keyboard answered a report of `command`.
AckVerdict JudgeAck(const Ack& ack, std::uint8_t command);

// The colour table as component planes: byte 0 of every key, then byte 1,
// then byte 2.
ColorStream MakeColorStream(const ColorTable& colors);

// The arguments of chunk `index` of `stream`: profile, index, the chunk's
// bytes, zeros past the end of the stream.
ChunkArguments MakeChunkArguments(std::uint8_t profile, std::size_t index,
                                  std::span<const std::uint8_t> stream);

}  // namespace halcy::basso
