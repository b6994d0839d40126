#include "devices/basso/basso_reports.h"

#include <algorithm>

namespace halcy::basso {

Report BuildReport(std::uint8_t command, std::span<const std::uint8_t> arguments) {
  Report report{};
  report[1] = kReportTag;
  report[2] = command;
  const std::size_t n = std::min(arguments.size(), kArgumentSize);
  std::copy_n(arguments.begin(), n, report.begin() + 3);
  return report;
}

AckVerdict JudgeAck(const Ack& ack, std::uint8_t command) {
  if (ack[0] != 0x08) return AckVerdict::Rejected;
  if (ack[1] == 0x00 && ack[2] == 0x08 && ack[3] == command) return AckVerdict::Accepted;
  if (ack[1] == 0x67 && ack[2] == 0x0C && ack[3] == 0x07) return AckVerdict::NotYet;
  return AckVerdict::Rejected;
}

ColorStream MakeColorStream(const ColorTable& colors) {
  ColorStream stream{};
  for (std::size_t plane = 0; plane < 3; ++plane) {
    for (std::size_t key = 0; key < kKeyCount; ++key) {
      stream[plane * kKeyCount + key] = colors[key][plane];
    }
  }
  return stream;
}

ChunkArguments MakeChunkArguments(std::uint8_t profile, std::size_t index,
                                  std::span<const std::uint8_t> stream) {
  ChunkArguments arguments{};
  arguments[0] = profile;
  arguments[1] = static_cast<std::uint8_t>(index);
  const std::size_t begin = std::min(index * kChunkSize, stream.size());
  const std::size_t n = std::min(kChunkSize, stream.size() - begin);
  std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(begin), n, arguments.begin() + 2);
  return arguments;
}

}  // namespace halcy::basso
