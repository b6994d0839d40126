/*
 * Decodes Intel HEX text into a firmware image and seals the image's end. Text in memory and an
 * open file go through the same loop, which cuts pieces and lets each record either end the
 * reading with a verdict or let it go on. Sealing comes after a good read, and the upload check
 * word after sealing, since each step covers bytes the one before it wrote.
 */
#include "firmware/intel_hex.h"

#include <cstdio>
#include <optional>
#include <string>

#include "firmware/check_word.h"

namespace halcy {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The value of `digits` hex digits at `offset`, or nothing.
std::optional<unsigned> HexField(std::string_view piece, std::size_t offset, std::size_t digits) {
  // The subtraction is reached only once `offset` is known to fit, so it cannot wrap below zero.
  if (offset > piece.size() || digits > piece.size() - offset) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int d = HexDigit(piece[offset + i]);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(d);
  }
  return value;
}

// Takes one record; nothing while reading should go on.
std::optional<HexVerdict> TakeRecord(std::string_view piece, FirmwareImage& image,
                                     std::size_t& dataRecords) {
  // A blank line gives an empty piece, so it stops the reading here.
  if (piece.empty() || piece[0] != ':') return HexVerdict::NoRecordHeader;
  const auto count = HexField(piece, 1, 2);
  const auto address = HexField(piece, 3, 4);
  const auto type = HexField(piece, 7, 2);
  if (!count || !address || !type) return HexVerdict::NoRecordHeader;
  // The end record finishes at once: its checksum is not compared, and nothing after it is read.
  if (*type == 1) return HexVerdict::Good;
  if (*type != 0) return std::nullopt;

  // For ":0100000041BE" the sum is 1 + 0x41 = 0x42, and 0x100 - 0x42 = 0xBE matches.
  unsigned sum = *count + (*address >> 8) + (*address & 0xFF) + *type;
  for (unsigned i = 0; i < *count; ++i) {
    const auto byte = HexField(piece, 9 + 2 * i, 2);
    if (!byte) return HexVerdict::BadData;
    // Stored before the checksum is known, so a rejected record leaves its bytes in the image.
    image[(*address + i) & 0xFFFF] = static_cast<std::uint8_t>(*byte);
    sum += *byte;
  }
  const auto checksum = HexField(piece, 9 + 2 * *count, 2);
  // The outer mask turns 0x100 into 0 when the sum's low byte is 0.
  if (!checksum || ((0x100 - (sum & 0xFF)) & 0xFF) != *checksum) return HexVerdict::BadChecksum;
  ++dataRecords;
  return std::nullopt;
}

// Cuts the characters of `source` into pieces and hands each to TakeRecord.
// Source: Get() returns the next character or EOF, Peek() the one after
// without taking it, Failed() whether reading broke off.
template <class Source>
HexReadResult ReadRecords(Source& source, FirmwareImage& image) {
  image.fill(0xFF);
  HexReadResult result;
  std::string piece;
  std::size_t nextLine = 1;
  for (;;) {
    piece.clear();
    bool lineEnd = false;
    int c = EOF;
    // The length is tested first, so a full piece takes no character that would then be lost.
    while (piece.size() < kHexPieceLength && (c = source.Get()) != EOF) {
      if (c == '\r' && source.Peek() == '\n') c = source.Get();
      if (c == '\n') {
        lineEnd = true;
        break;
      }
      piece.push_back(static_cast<char>(c));
    }
    // The text is used up; `line` stays at the last piece taken, or 0 for empty text.
    if (piece.empty() && !lineEnd) {
      result.verdict = HexVerdict::NoEndRecord;
      return result;
    }
    result.line = nextLine;
    // A line cut by the length limit keeps its number for the next piece.
    if (lineEnd) ++nextLine;
    if (auto verdict = TakeRecord(piece, image, result.dataRecords)) {
      result.verdict = *verdict;
      return result;
    }
    if (source.Failed()) {
      result.verdict = HexVerdict::NoEndRecord;
      return result;
    }
  }
}

struct TextSource {
  std::string_view text;
  std::size_t at = 0;
  // The cast keeps a byte 0xFF from looking like EOF.
  int Get() { return at < text.size() ? static_cast<unsigned char>(text[at++]) : EOF; }
  int Peek() const { return at < text.size() ? static_cast<unsigned char>(text[at]) : EOF; }
  bool Failed() const { return false; }
};

struct FileSource {
  std::FILE* file;
  int Get() { return std::getc(file); }
  int Peek() {
    const int c = std::getc(file);
    if (c != EOF) std::ungetc(c, file);
    return c;
  }
  bool Failed() const { return std::ferror(file) != 0; }
};

}  // namespace

HexReadResult ParseIntelHex(std::string_view text, FirmwareImage& image) {
  TextSource source{text};
  return ReadRecords(source, image);
}

HexReadResult ReadIntelHexFile(const char* path, FirmwareImage& image) {
  // Filled before opening, so the image is defined even when the file cannot be opened.
  image.fill(0xFF);
  // Binary mode: line ends are handled above, the same on every platform.
  std::FILE* file = std::fopen(path, "rb");
  if (!file) {
    HexReadResult result;
    result.verdict = HexVerdict::CannotOpen;
    return result;
  }
  FileSource source{file};
  HexReadResult result = ReadRecords(source, image);
  std::fclose(file);
  return result;
}

const char* HexVerdictText(HexVerdict verdict) {
  switch (verdict) {
    case HexVerdict::Good:
      return "valid firmware file";
    case HexVerdict::CannotOpen:
      return "file cannot be opened";
    case HexVerdict::NoRecordHeader:
      return "line without a record header";
    case HexVerdict::BadData:
      return "data byte is not a hex number";
    case HexVerdict::BadChecksum:
      return "record checksum does not match";
    case HexVerdict::NoEndRecord:
      return "no end record";
  }
  return "unknown";
}

void WriteFirmwareTail(FirmwareImage& image, std::uint8_t stamp) {
  for (std::size_t i = 0; i < kFirmwareStampCount; ++i) image[kFirmwareTailOffset + i] = stamp;
  image[65529] = 0;
  image[65530] = 0;
  // The stamp and both zeros lie within the summed range, so they must be written first.
  const std::uint16_t word = CheckWord(image.data(), 65530);
  image[kImageCheckWordOffset] = static_cast<std::uint8_t>(word);
  image[kImageCheckWordOffset + 1] = static_cast<std::uint8_t>(word >> 8);
  for (std::size_t i = 65533; i < kFirmwareImageSize; ++i) image[i] = 0xFF;
}

// Includes the tail, so take it after WriteFirmwareTail.
std::uint16_t UploadCheckWord(const FirmwareImage& image) {
  return CheckWord(image.data(), image.size());
}

}  // namespace halcy
