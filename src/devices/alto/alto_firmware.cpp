/*
 * Uploads a firmware image to the keyboard as one header packet followed by 1150 numbered block
 * packets, each sent through Transfer. The two UpdateFirmware overloads get the HEX text from a
 * path or from contents already read, and both hand the parsed image to FlashImage. FlashImage
 * stamps the image, sends the header, pauses, then sends the blocks in order. The first failed
 * transfer or a stop request ends the upload, and the outcome comes back as one result byte.
 */
#include "devices/alto/alto_firmware.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <thread>

#include "devices/alto/hc_device_alto.h"
#include "firmware/intel_hex.h"

namespace halcy {

std::array<std::uint8_t, kFirmwarePacketSize> BuildFirmwareHeader(std::uint16_t uploadCheckWord) {
  std::array<std::uint8_t, kFirmwarePacketSize> header{};
  header[0] = 1;
  WriteLe32(&header[3], kFirmwareBlockCount);
  header[7] = static_cast<std::uint8_t>(kFirmwareBlockSize);
  WriteLe16(&header[8], uploadCheckWord);
  return header;
}

std::array<std::uint8_t, kFirmwarePacketSize> BuildFirmwareBlock(const FirmwareImage& image,
                                                                 std::uint16_t block) {
  std::array<std::uint8_t, kFirmwarePacketSize> packet{};
  WriteLe16(&packet[0], block);
  // The product is a size_t, so it does not wrap at 16 bits: block 1149 starts at 65493. A block
  // that starts past the image keeps its number and carries only zeros.
  const std::size_t start = kFirmwareBlockSize * block;
  if (start < image.size()) {
    const std::size_t count = std::min(kFirmwareBlockSize, image.size() - start);
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(start), count, packet.begin() + 2);
  }
  return packet;
}

bool HCDeviceAlto::Stopping() const { return settings_.stopping && settings_.stopping->load(); }

bool HCDeviceAlto::FirmwarePause() {
  using Clock = std::chrono::steady_clock;
  const auto pause = settings_.altoFirmwarePause;
  if (!settings_.stopping) {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    return true;
  }
  // Sleep in short slices, so that a stop does not wait out the whole pause.
  const auto deadline = Clock::now() + pause;
  // The stop flag is tested before the deadline, so even a zero pause reports a stop that is
  // already set. A 50 ms pause sleeps for about 20, 20 and 10 ms.
  while (!Stopping()) {
    const auto now = Clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(20)));
  }
  return false;
}

std::uint8_t HCDeviceAlto::UpdateFirmware(const char* path) {
  if (!path) return FirmwareCannotOpen;
  std::unique_ptr<FirmwareImage> image(new (std::nothrow) FirmwareImage);
  if (!image) return FirmwareNoMemory;

  const HexReadResult read = ReadIntelHexFile(path, *image);
  // Returning here leaves the stamp unused; other bad verdicts go on to FlashImage, which uses one
  // up.
  if (read.verdict == HexVerdict::CannotOpen) return FirmwareCannotOpen;
  return FlashImage(read, *image);
}

std::uint8_t HCDeviceAlto::UpdateFirmware(const ClientFile& file) {
  if (!file.opened) return FirmwareCannotOpen;
  std::unique_ptr<FirmwareImage> image(new (std::nothrow) FirmwareImage);
  if (!image) return FirmwareNoMemory;
  return FlashImage(ParseIntelHex(file.contents, *image), *image);
}

std::uint8_t HCDeviceAlto::FlashImage(const HexReadResult& read, FirmwareImage& image) {
  // Every update that read its file uses the next stamp, good file or not.
  const std::uint8_t stamp = firmwareStamp;
  firmwareStamp = (stamp < kFirstFirmwareStamp || stamp >= kLastFirmwareStamp)
                      ? kFirstFirmwareStamp
                      : static_cast<std::uint8_t>(stamp + 1);
  if (!read.Good()) return FirmwareBadFile;

  // The tail must be in place before the check word is taken, because the header announces the
  // image as the blocks will carry it.
  WriteFirmwareTail(image, stamp);
  const auto header = BuildFirmwareHeader(UploadCheckWord(image));
  int result = Transfer(kAltoCommandFirmwareHeader, header.data(), header.size());
  if (result != 0) return result == kTransferGone ? FirmwareKeyboardGone : FirmwareHeaderRefused;

  if (!FirmwarePause()) return FirmwareStopping;

  for (std::uint32_t block = 0; block < kFirmwareBlockCount; ++block) {
    // A stop takes effect between blocks, and the blocks not yet sent are dropped.
    if (Stopping()) return FirmwareStopping;
    const auto packet = BuildFirmwareBlock(image, static_cast<std::uint16_t>(block));
    result = Transfer(kAltoCommandFirmwareBlock, packet.data(), packet.size());
    if (result != 0) return result == kTransferGone ? FirmwareKeyboardGone : FirmwareBlockRefused;
  }
  return FirmwareFlashed;
}

}  // namespace halcy
