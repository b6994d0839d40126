/*
 * Checks which Intel HEX texts the reader accepts, where their bytes land in the 65536-byte image,
 * and how the tail is stamped over the end of it. Text goes through Parse into a FirmwareImage,
 * which is then compared at fixed offsets. The tail tests call WriteFirmwareTail on an image that
 * is already filled, since it overwrites the last 16 bytes. The fixture at the end repeats the
 * reading through a temporary file, to hold ReadIntelHexFile to the same results as ParseIntelHex.
 */
#include "firmware/intel_hex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "firmware/check_word.h"

namespace halcy {
namespace {

constexpr char kEnd[] = ":00000001FF\n";

HexReadResult Parse(const std::string& text, FirmwareImage& image) {
  return ParseIntelHex(text, image);
}

// The range is half open, so `to` may be image.size() but not more.
bool AllFf(const FirmwareImage& image, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (image[i] != 0xFF) return false;
  }
  return true;
}

TEST(IntelHexTest, VerdictsOfSmallFiles) {
  struct Case {
    const char* name;
    std::string text;
    HexVerdict verdict;
    // The number of the line where reading stopped, counted from 1: the faulty line, the end
    // record, or the last line when no end record came. An empty text has read no line and gives
    // 0.
    std::size_t line;
  };
  const Case cases[] = {
      {"empty file", "", HexVerdict::NoEndRecord, 0},
      {"only the end record", ":00000001FF", HexVerdict::Good, 1},
      {"end record checksum not examined", ":00000001AA\n", HexVerdict::Good, 1},
      {"data without end record", ":03001000A1B2C3D7\n", HexVerdict::NoEndRecord, 1},
      {"bad checksum", ":03001000A1B2C3D8\n" + std::string(kEnd), HexVerdict::BadChecksum, 1},
      {"checksum missing", ":03001000A1B2C3\n" + std::string(kEnd), HexVerdict::BadChecksum, 1},
      {"checksum not hex", ":03001000A1B2C3Z7\n" + std::string(kEnd), HexVerdict::BadChecksum, 1},
      {"data byte not hex", ":03001000A1G2C3D7\n" + std::string(kEnd), HexVerdict::BadData, 1},
      {"line without header", "hello\n" + std::string(kEnd), HexVerdict::NoRecordHeader, 1},
      {"header cut short", ":0300\n", HexVerdict::NoRecordHeader, 1},
      {"blank line before the end", ":03001000A1B2C3D7\n\n" + std::string(kEnd),
       HexVerdict::NoRecordHeader, 2},
      {"lower-case digits", ":03001000a1b2c3d7\n:00000001ff\n", HexVerdict::Good, 2},
      {"CR LF line ends", ":03001000A1B2C3D7\r\n:00000001FF\r\n", HexVerdict::Good, 2},
      {"records after the end are not read", ":00000001FF\ngarbage\n", HexVerdict::Good, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FirmwareImage image;
    const HexReadResult result = Parse(c.text, image);
    EXPECT_EQ(result.verdict, c.verdict);
    EXPECT_EQ(result.line, c.line);
  }
}

TEST(IntelHexTest, OnlyTheEndRecordLeavesTheImageBlank) {
  FirmwareImage image;
  // Zeros first, so the test fails if the parser merely leaves untouched bytes alone: it has to
  // blank the image to FF itself.
  image.fill(0);
  ASSERT_TRUE(Parse(kEnd, image).Good());
  EXPECT_TRUE(AllFf(image, 0, image.size()));
}

TEST(IntelHexTest, DataLandsAtItsAddress) {
  FirmwareImage image;
  const HexReadResult result =
      Parse(":03001000A1B2C3D7\n:04010000DEADBEEFC3\n" + std::string(kEnd), image);
  ASSERT_TRUE(result.Good());
  EXPECT_EQ(result.dataRecords, 2u);
  EXPECT_EQ(image[0x0F], 0xFF);
  EXPECT_EQ(image[0x10], 0xA1);
  EXPECT_EQ(image[0x11], 0xB2);
  EXPECT_EQ(image[0x12], 0xC3);
  EXPECT_EQ(image[0x13], 0xFF);
  EXPECT_EQ(image[0x100], 0xDE);
  EXPECT_EQ(image[0x103], 0xEF);
}

TEST(IntelHexTest, RecordPastTheTopWrapsToByteZero) {
  FirmwareImage image;
  // Four bytes from 0xFFFE go to 0xFFFE, 0xFFFF, 0x0000 and 0x0001; the address wraps at 16 bits
  // within a record.
  ASSERT_TRUE(Parse(":04FFFE001122334455\n" + std::string(kEnd), image).Good());
  EXPECT_EQ(image[0xFFFE], 0x11);
  EXPECT_EQ(image[0xFFFF], 0x22);
  EXPECT_EQ(image[0x0000], 0x33);
  EXPECT_EQ(image[0x0001], 0x44);
  EXPECT_EQ(image[0x0002], 0xFF);
}

TEST(IntelHexTest, UpperAddressRecordIsSkippedAndDataStaysInTheSameImage) {
  FirmwareImage image;
  // The type 04 record names upper address 0001, which would put the data at 0x10010. It is passed
  // over, so A1 lands at 0x10, and it does not count as a data record.
  const HexReadResult result =
      Parse(":020000040001F9\n:03001000A1B2C3D7\n" + std::string(kEnd), image);
  ASSERT_TRUE(result.Good());
  EXPECT_EQ(result.dataRecords, 1u);
  EXPECT_EQ(image[0x10], 0xA1);
}

TEST(IntelHexTest, LineOf1022CharactersIsReadInPiecesAndIsBad) {
  const std::string record = ":03001000A1B2C3D7";
  // Characters after the checksum are not looked at, as long as the line
  // fits one piece together with its line end.
  const std::string fits = record + std::string(1021 - record.size(), ' ');
  const std::string tooLong = record + std::string(1022 - record.size(), ' ');
  FirmwareImage image;
  EXPECT_TRUE(Parse(fits + "\n" + kEnd, image).Good());
  EXPECT_TRUE(Parse(fits + "\r\n" + kEnd, image).Good());
  const HexReadResult result = Parse(tooLong + "\n" + kEnd, image);
  EXPECT_EQ(result.verdict, HexVerdict::NoRecordHeader);
  EXPECT_EQ(result.line, 1u);
}

TEST(IntelHexTest, TailOfABlankImage) {
  FirmwareImage image;
  image.fill(0xFF);
  WriteFirmwareTail(image, 160);
  const std::uint8_t tail[16] = {160, 160,  160,  160,  160,  160,  160,  160,
                                 160, 0x00, 0x00, 0xAF, 0x0D, 0xFF, 0xFF, 0xFF};
  // The check word sums bytes 0 to 65529: 65520 * 255 + 9 * 160 is 0xF5B0 in 16 bits. Reversed bit
  // by bit that is 0x0DAF, stored low byte first as AF 0D.
  EXPECT_TRUE(std::equal(std::begin(tail), std::end(tail), image.begin() + 65520));
  // This word covers the stamped tail too: 0xF5B0 plus AF, 0D and three FF gives 0xF969, which
  // reverses to 0x969F.
  EXPECT_EQ(UploadCheckWord(image), 0x969F);
}

TEST(IntelHexTest, TailOverwritesWhatTheFileGaveThere) {
  FirmwareImage image;
  ASSERT_TRUE(
      Parse(":10FFF000000102030405060708090A0B0C0D0E0F89\n" + std::string(kEnd), image).Good());
  EXPECT_EQ(image[0xFFF0], 0x00);
  EXPECT_EQ(image[0xFFFF], 0x0F);
  WriteFirmwareTail(image, 163);
  for (std::size_t i = 65520; i < 65529; ++i) EXPECT_EQ(image[i], 163) << i;
  EXPECT_EQ(image[65529], 0);
  EXPECT_EQ(image[65530], 0);
  // Stops at 65530, so the sum takes in the stamp and the first zero but not the stored word
  // itself.
  const std::uint16_t word = CheckWord(image.data(), 65530);
  EXPECT_EQ(image[65531], word & 0xFF);
  EXPECT_EQ(image[65532], word >> 8);
  EXPECT_TRUE(AllFf(image, 65533, 65536));
  EXPECT_TRUE(AllFf(image, 0, 65520));
}

class IntelHexFileTest : public ::testing::Test {
 protected:
  // Removing a file that is already gone is no error, which BadAndMissingFiles relies on.
  void TearDown() override { std::filesystem::remove(path_); }
  std::string Write(const std::string& text) {
    // Binary mode keeps CR LF and LF exactly as given. The temporary stream closes at the end of
    // this statement, so the text is on disk before the path is handed out.
    std::ofstream(path_, std::ios::binary) << text;
    return path_.string();
  }
  // Test name and random number keep tests running at the same time off each other's file.
  std::filesystem::path path_ =
      std::filesystem::temp_directory_path() /
      (std::string("intel_hex_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
       "_" + std::to_string(std::random_device{}()) + ".hex");
};

TEST_F(IntelHexFileTest, FileReadsLikeText) {
  const std::string text =
      ":020000040001F9\r\n:04FFFE001122334455\r\n:03001000A1B2C3D7\r\n:00000001FF\r\n";
  FirmwareImage fromText;
  FirmwareImage fromFile;
  ASSERT_TRUE(Parse(text, fromText).Good());
  const HexReadResult result = ReadIntelHexFile(Write(text).c_str(), fromFile);
  ASSERT_TRUE(result.Good());
  EXPECT_EQ(result.line, 4u);
  EXPECT_EQ(fromFile, fromText);
}

TEST_F(IntelHexFileTest, BadAndMissingFiles) {
  FirmwareImage image;
  EXPECT_EQ(ReadIntelHexFile(Write("").c_str(), image).verdict, HexVerdict::NoEndRecord);
  EXPECT_EQ(ReadIntelHexFile(Write(":03001000A1B2C3D8\n:00000001FF\n").c_str(), image).verdict,
            HexVerdict::BadChecksum);
  // 17 + 1010 characters, beyond the 1021 that fit, so the file reader must cut long lines as the
  // text parser does.
  const std::string longLine = ":03001000A1B2C3D7" + std::string(1010, '0') + "\n:00000001FF\n";
  EXPECT_EQ(ReadIntelHexFile(Write(longLine).c_str(), image).verdict, HexVerdict::NoRecordHeader);
  std::filesystem::remove(path_);
  EXPECT_EQ(ReadIntelHexFile(path_.string().c_str(), image).verdict, HexVerdict::CannotOpen);
}

}  // namespace
}  // namespace halcy
