// The Intel HEX reader and the image the update builds from it. The input is
// the file's text. Reading it from memory and from a file must agree; a good
// image, once stamped, must carry its tail and cut into blocks that put the
// whole image back together.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "devices/alto/alto_firmware.h"
#include "firmware/check_word.h"
#include "firmware/intel_hex.h"
#include "fuzz_support.h"

namespace {

// The input as a file, without touching the disk.
class MemoryFile {
 public:
  MemoryFile(const std::uint8_t* data, std::size_t size) {
    fd_ = memfd_create("halcy-fuzz-hex", 0);
    HALCY_FUZZ_CHECK(fd_ >= 0);
    std::size_t done = 0;
    while (done < size) {
      // write may take fewer bytes than asked, so the loop goes on from where it stopped.
      const ssize_t n = write(fd_, data + done, size - done);
      HALCY_FUZZ_CHECK(n > 0);
      done += static_cast<std::size_t>(n);
    }
    // Opening this path gives the reader its own file position at byte 0, while fd_ stands at the
    // end after the writes. The path works only while this object keeps fd_ open.
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemoryFile() { close(fd_); }
  // A copy would close the same descriptor twice.
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  const char* Path() const { return path_.c_str(); }

 private:
  int fd_ = -1;
  std::string path_;
};

// Static because each is 64 KiB, and so they carry over from one input to the next. Both readers
// must blank their image first.
halcy::FirmwareImage memoryImage;
halcy::FirmwareImage fileImage;
halcy::FirmwareImage rebuilt;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const halcy::HexReadResult fromMemory = halcy::ParseIntelHex(text, memoryImage);
  HALCY_FUZZ_CHECK(fromMemory.verdict != halcy::HexVerdict::CannotOpen);

  {
    MemoryFile file(data, size);
    const halcy::HexReadResult fromFile = halcy::ReadIntelHexFile(file.Path(), fileImage);
    HALCY_FUZZ_CHECK(fromFile.verdict == fromMemory.verdict);
    HALCY_FUZZ_CHECK(fromFile.line == fromMemory.line);
    HALCY_FUZZ_CHECK(fromFile.dataRecords == fromMemory.dataRecords);
    // Compared before the verdict is looked at, so a rejected text must also leave both images
    // with the same partial contents.
    HALCY_FUZZ_CHECK(fileImage == memoryImage);
  }
  if (!fromMemory.Good()) return 0;

  const std::uint8_t stamp = size > 0 ? data[0] : 160;
  halcy::WriteFirmwareTail(memoryImage, stamp);
  for (std::size_t i = 65520; i <= 65528; ++i) HALCY_FUZZ_CHECK(memoryImage[i] == stamp);
  HALCY_FUZZ_CHECK(memoryImage[65529] == 0 && memoryImage[65530] == 0);
  // Taken over bytes 0 to 65529, which WriteFirmwareTail has finished by now; the word lies
  // outside its own sum.
  const std::uint16_t imageWord = halcy::CheckWord(memoryImage.data(), 65530);
  HALCY_FUZZ_CHECK(memoryImage[65531] == (imageWord & 0xFF));
  HALCY_FUZZ_CHECK(memoryImage[65532] == (imageWord >> 8));
  for (std::size_t i = 65533; i < 65536; ++i) HALCY_FUZZ_CHECK(memoryImage[i] == 0xFF);

  // The upload word covers the tail as well, so it can only be computed after stamping.
  const auto header = halcy::BuildFirmwareHeader(halcy::UploadCheckWord(memoryImage));
  HALCY_FUZZ_CHECK(header[0] == 1 && header[3] == 0x7E && header[4] == 0x04 && header[7] == 57);

  // Clears the last input's result, which could otherwise hide a block that was not copied.
  rebuilt.fill(0);
  for (std::uint16_t block = 0; block < halcy::kFirmwareBlockCount; ++block) {
    const auto packet = halcy::BuildFirmwareBlock(memoryImage, block);
    HALCY_FUZZ_CHECK(halcy::ReadLe16(packet.data()) == block);
    const std::size_t offset = std::size_t{block} * halcy::kFirmwareBlockSize;
    // A last block reaching past the image is cut to the bytes that remain; the rest of its packet
    // must be zero.
    const std::size_t count = std::min(halcy::kFirmwareBlockSize, rebuilt.size() - offset);
    std::copy_n(packet.begin() + 2, count, rebuilt.begin() + static_cast<std::ptrdiff_t>(offset));
    for (std::size_t i = 2 + count; i < packet.size(); ++i) HALCY_FUZZ_CHECK(packet[i] == 0);
  }
  HALCY_FUZZ_CHECK(rebuilt == memoryImage);
  return 0;
}
