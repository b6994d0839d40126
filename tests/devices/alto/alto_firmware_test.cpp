// The firmware update: packets, the stamped image, and every way it ends.

#include "devices/alto/alto_firmware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "alto_fixture.h"
#include "firmware/check_word.h"
#include "firmware/intel_hex.h"

namespace halcy::alto_test {
namespace {

using Script = hidsim::AltoModel::ReplyScript;

// One Intel HEX record line with its checksum.
std::string HexRecord(std::uint16_t address, std::uint8_t type, const Bytes& data) {
  static const char* digits = "0123456789ABCDEF";
  // The size goes into one byte, so a record can carry at most 255 data bytes. The address is
  // written high byte first.
  Bytes raw = {static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(address >> 8),
               static_cast<std::uint8_t>(address), type};
  raw.insert(raw.end(), data.begin(), data.end());
  std::uint8_t sum = 0;
  for (std::uint8_t b : raw) sum = static_cast<std::uint8_t>(sum + b);
  // The checksum makes all bytes of the record add up to 0 modulo 256. For type 4 with data 00 02
  // the sum is 2 + 4 + 2 = 8, so the checksum is F8. A sum of 0 gives 0x100, which the cast turns
  // into 0.
  raw.push_back(static_cast<std::uint8_t>(0x100 - sum));
  std::string line = ":";
  for (std::uint8_t b : raw) {
    line.push_back(digits[b >> 4]);
    line.push_back(digits[b & 15]);
  }
  return line + "\n";
}

TEST(AltoFirmwarePacketsTest, Header) {
  const auto header = BuildFirmwareHeader(0xABCD);
  // 7E 04, low byte first, is 1150, the number of blocks the full update sends, and 0x39 is 57,
  // the image bytes that fit in one block. The check word also goes low byte first, as CD AB.
  Bytes expected = {0x01, 0x00, 0x00, 0x7E, 0x04, 0x00, 0x00, 0x39, 0xCD, 0xAB};
  expected.resize(59, 0);
  EXPECT_EQ(Bytes(header.begin(), header.end()), expected);
}

TEST(AltoFirmwarePacketsTest, FirstAndLastBlock) {
  FirmwareImage image;
  // The step of 7 is odd, so the pattern repeats only after 256 bytes and a block copied from a
  // slightly wrong offset does not match.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const auto first = BuildFirmwareBlock(image, 0);
  EXPECT_EQ(first[0], 0x00);
  EXPECT_EQ(first[1], 0x00);
  EXPECT_TRUE(std::equal(first.begin() + 2, first.end(), image.begin()));

  // Block 1149 starts at 1149 * 57 = 65493, which leaves 43 image bytes. With the two number bytes
  // they fill offsets 0 to 44, and the remaining 14 bytes must be zero.
  const auto last = BuildFirmwareBlock(image, 1149);
  EXPECT_EQ(last[0], 0x7D);
  EXPECT_EQ(last[1], 0x04);
  EXPECT_TRUE(std::equal(last.begin() + 2, last.begin() + 45, image.begin() + 65493));
  EXPECT_EQ(Bytes(last.begin() + 45, last.end()), Bytes(14, 0));
}

class AltoFirmwareTest : public AltoFixture {
 protected:
  void TearDown() override {
    // Some tests call TearDown themselves between cases, so a path may be removed more than once;
    // remove() just returns false for a file that no longer exists.
    for (const auto& file : files_) std::filesystem::remove(file);
    AltoFixture::TearDown();
  }

  std::string WriteFile(const std::string& text) {
    const auto file = std::filesystem::temp_directory_path() /
                      ("alto_fw_" + std::to_string(std::random_device{}()) + ".hex");
    // Binary mode keeps the line ends exactly as given. The temporary stream closes at the end of
    // this statement, so the text is on disk before the path is handed out.
    std::ofstream(file, std::ios::binary) << text;
    files_.push_back(file);
    return file.string();
  }

  // A firmware request for `file`, the path length byte given or computed.
  PipeResponse Flash(const std::string& file) {
    // The length byte can describe a path of at most 255 bytes. An empty path gives a lone zero,
    // which is not the same as sending no length byte.
    Bytes arguments = {static_cast<std::uint8_t>(file.size())};
    arguments.insert(arguments.end(), file.begin(), file.end());
    return Request(Command, kAltoRequestFirmwareUpdate, arguments);
  }

  Bytes Result(std::uint8_t result) const {
    Bytes bytes = Header(StatusResult);
    bytes.push_back(result);
    return bytes;
  }

  // Block numbers of the command 9 packets sent since Mark().
  std::vector<int> SentBlocks() const {
    std::vector<int> blocks;
    for (const Bytes& packet : Sent()) {
      // Byte 2 of a packet is its command, and the data field starts at byte 4 with the block
      // number, low byte first. A repeated block appears twice in the list.
      if (packet[2] == 9) blocks.push_back(packet[4] | (packet[5] << 8));
    }
    return blocks;
  }

  std::vector<std::filesystem::path> files_;
};

// What the keyboard must end up with for `text` and `stamp`, built here from
// the file's records without the driver's reader.
Bytes ExpectedImage(const std::vector<std::pair<std::uint16_t, Bytes>>& records,
                    std::uint8_t stamp) {
  // Bytes that no record covers stay 0xFF.
  Bytes image(65536, 0xFF);
  for (const auto& [address, data] : records) {
    // Addresses wrap at 64 KiB: data at 0xFFFE fills 65534 and 65535 and then continues at 0.
    for (std::size_t i = 0; i < data.size(); ++i) image[(address + i) & 0xFFFF] = data[i];
  }
  // The tail is written after the records and so replaces any file data from 65520 up: nine stamp
  // bytes, two zeros, the check word and three bytes of 0xFF.
  for (std::size_t i = 65520; i < 65529; ++i) image[i] = stamp;
  image[65529] = 0;
  image[65530] = 0;
  // The word covers bytes 0 to 65529, so the stamp must already be in place. It does not cover the
  // zero at 65530 or itself.
  const std::uint16_t word = CheckWord(image.data(), 65530);
  image[65531] = static_cast<std::uint8_t>(word);
  image[65532] = static_cast<std::uint8_t>(word >> 8);
  image[65533] = image[65534] = image[65535] = 0xFF;
  return image;
}

TEST_F(AltoFirmwareTest, UpdateThroughHandleRequestFlashesTheStampedImage) {
  PlugOpen();
  const std::vector<std::pair<std::uint16_t, Bytes>> records = {
      {0x0010, {0xA1, 0xB2, 0xC3}},
      {0x1234, {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01}},
      {0xFFFE, {0x11, 0x22, 0x33, 0x44}},  // wraps to bytes 0 and 1
      {0xFFF0, Bytes(16, 0x77)},           // under the tail
  };
  // The upper address 0x0002 moves the data by 0x20000, a multiple of the image size, so the
  // expected image can ignore it.
  std::string text = HexRecord(0, 4, {0x00, 0x02});
  for (const auto& [address, data] : records) text += HexRecord(address, 0, data);
  text += ":00000001FF\n";
  const Bytes expected = ExpectedImage(records, 160);

  EXPECT_EQ(ResponseBytes(Flash(WriteFile(text))), Result(FirmwareFlashed));

  const auto upload = model->LastUpload();
  EXPECT_TRUE(upload.complete);
  EXPECT_TRUE(upload.imageCheckWordOk);
  EXPECT_TRUE(upload.uploadCheckWordOk);
  ASSERT_EQ(upload.blocks.size(), 1150u);
  // Blocks must arrive in ascending order without gaps or repeats.
  for (int i = 0; i < 1150; ++i) ASSERT_EQ(upload.blocks[i], i);
  EXPECT_EQ(model->FlashedImage(), expected);
  // This checks the helper itself: the third byte of the record at 0xFFFE has to land at 0.
  EXPECT_EQ(expected[0], 0x33);

  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1151u);
  // Unlike the word inside the tail, this one covers all 65536 bytes, including that inner word.
  const std::uint16_t upload_word = CheckWord(expected.data(), expected.size());
  Bytes header = {0x01,
                  0x00,
                  0x00,
                  0x7E,
                  0x04,
                  0x00,
                  0x00,
                  0x39,
                  static_cast<std::uint8_t>(upload_word),
                  static_cast<std::uint8_t>(upload_word >> 8)};
  header.resize(59, 0);
  EXPECT_EQ(sent[0][2], 8);
  EXPECT_EQ(Bytes(sent[0].begin() + 4, sent[0].begin() + 63), header);
  const Bytes& last = sent.back();
  EXPECT_EQ(last[2], 9);
  EXPECT_EQ(last[4], 0x7D);
  EXPECT_EQ(last[5], 0x04);
  EXPECT_EQ(Bytes(last.begin() + 6, last.begin() + 49),
            Bytes(expected.begin() + 65493, expected.end()));
  EXPECT_EQ(Bytes(last.begin() + 49, last.begin() + 63), Bytes(14, 0));
  // One read follows each of the 1151 packets, the header included.
  EXPECT_EQ(Reads(), 1151);
}

TEST_F(AltoFirmwareTest, OnlyAnEndRecordFlashesABlankImage) {
  PlugOpen();
  // A file without data records is still valid, and its blank image gets the same stamped tail.
  EXPECT_EQ(ResponseBytes(Flash(WriteFile(":00000001FF\n"))), Result(FirmwareFlashed));
  EXPECT_EQ(model->FlashedImage(), ExpectedImage({}, 160));
}

TEST_F(AltoFirmwareTest, StampCyclesThroughEveryUpdateThatReadItsFile) {
  PlugOpen();
  const std::string good = WriteFile(":00000001FF\n");
  const std::string empty = WriteFile("");
  const struct {
    const std::string* file;
    std::uint8_t result;
    int stamp;  // -1: nothing flashed
  } updates[] = {
      {&good, FirmwareFlashed, 160}, {&empty, FirmwareBadFile, -1}, {&good, FirmwareFlashed, 162},
      {&good, FirmwareFlashed, 163}, {&good, FirmwareFlashed, 160},
  };
  int n = 0;
  for (const auto& update : updates) {
    SCOPED_TRACE(++n);
    Mark();
    EXPECT_EQ(alto->UpdateFirmware(update.file->c_str()), update.result);
    // The image of an earlier update is still in the model at this point, so a rejected file is
    // recognised by the absence of sends.
    if (update.stamp < 0) {
      EXPECT_EQ(Sends(), 0);
    } else {
      ASSERT_EQ(model->FlashedImage().size(), 65536u);
      EXPECT_EQ(model->FlashedImage()[65520], update.stamp);
    }
  }
  // The field holds the stamp for the next update, not the one last written.
  EXPECT_EQ(alto->firmwareStamp, 161);
  // A file that cannot be opened uses no stamp.
  EXPECT_EQ(alto->UpdateFirmware("/nonexistent/firmware.hex"), FirmwareCannotOpen);
  EXPECT_EQ(alto->firmwareStamp, 161);
}

TEST_F(AltoFirmwareTest, PathMustMatchItsLengthByte) {
  PlugOpen();
  const std::string file = WriteFile(":00000001FF\n");
  struct Case {
    const char* name;
    Bytes arguments;
  };
  Bytes shortByOne = {static_cast<std::uint8_t>(file.size() - 1)};
  shortByOne.insert(shortByOne.end(), file.begin(), file.end());
  Bytes longByOne = {static_cast<std::uint8_t>(file.size() + 1)};
  longByOne.insert(longByOne.end(), file.begin(), file.end());
  // The count includes the zero and the three letters after it, so the length matches and only the
  // embedded zero can cause the refusal.
  Bytes withZero = {static_cast<std::uint8_t>(file.size() + 4)};
  withZero.insert(withZero.end(), file.begin(), file.end());
  withZero.insert(withZero.end(), {0, 'x', 'y', 'z'});
  const Case cases[] = {
      {"no length byte", {}},
      {"length one less than the path", shortByOne},
      {"length one more than the path", longByOne},
      {"zero byte inside the path", withZero},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResponseBytes(Request(Command, kAltoRequestFirmwareUpdate, c.arguments)),
              Result(FirmwareBadPath));
  }
  EXPECT_EQ(ResponseBytes(Flash("/nonexistent/firmware.hex")), Result(FirmwareCannotOpen));
  // Length 0 with no path bytes agrees with itself, so the request passes the length check and
  // fails only when the file is opened.
  EXPECT_EQ(ResponseBytes(Flash("")), Result(FirmwareCannotOpen));
  EXPECT_EQ(Sends(), 0);
  // None of these requests got as far as reading a file, so the first stamp is still unused.
  EXPECT_EQ(alto->firmwareStamp, kFirstFirmwareStamp);
}

TEST_F(AltoFirmwareTest, EarlyStopsHaveTheirOwnResultBytes) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(AltoFirmwareTest&)> arrange;
    std::uint8_t result;
    // Counts header packets including repeats: a header that is never acknowledged goes out twice.
    int headers;
    int lastBlock;  // -1: none sent
  };
  const std::string good = ":00000001FF\n";
  const Case cases[] = {
      {"bad checksum", ":0100000000FE\n" + good, nullptr, FirmwareBadFile, 0, -1},
      {"no end record", ":0100000000FF\n", nullptr, FirmwareBadFile, 0, -1},
      {"header not acknowledged", good,
       [](AltoFirmwareTest& t) {
         t.model->Script({.fault = Script::Fault::StatusWord, .command = 8});
       },
       FirmwareHeaderRefused, 2, -1},
      {"block 10 not acknowledged", good,
       [](AltoFirmwareTest& t) {
         // Skipping ten packets lets blocks 0 to 9 through, so block 10 is the first to fail.
         t.model->Script({.fault = Script::Fault::StatusWord, .command = 9, .skip = 10});
       },
       FirmwareBlockRefused, 1, 10},
      {"keyboard unplugged at block 100", good,
       [](AltoFirmwareTest& t) {
         // The header is the 1st send and block 0 the 2nd, so block 100 is the 102nd.
         t.device->Arm({.call = hidsim::Call::SendFeatureReport,
                        .nth = 102,
                        .action = hidsim::Fault::Action::UnplugDuring});
       },
       FirmwareKeyboardGone, 1, 100},
      {"keyboard already gone", good, [](AltoFirmwareTest& t) { t.alto->gone = true; },
       FirmwareKeyboardGone, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlugOpen();
    // The arrangement has to follow PlugOpen, which creates the model, device and driver that it
    // changes.
    if (c.arrange) c.arrange(*this);
    EXPECT_EQ(ResponseBytes(Flash(WriteFile(c.text))), Result(c.result));
    int headers = 0;
    for (const Bytes& packet : Sent()) headers += packet[2] == 8;
    EXPECT_EQ(headers, c.headers);
    const auto blocks = SentBlocks();
    EXPECT_EQ(blocks.empty() ? -1 : blocks.back(), c.lastBlock);
    EXPECT_TRUE(model->FlashedImage().empty());
    // Each case starts with a new driver at stamp 160. All six files get read, even with the
    // keyboard already gone, so each case uses exactly one stamp.
    EXPECT_EQ(alto->firmwareStamp, 161);
    TearDown();
    SetUp();
  }
}

TEST_F(AltoFirmwareTest, StopOfTheServiceAbandonsTheUpload) {
  // The flag is shared with the driver through its settings, so the hook can raise it while
  // UpdateFirmware is running.
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  DriverSettings settings;
  settings.altoFirmwarePause = std::chrono::seconds(5);
  settings.stopping = stopping;
  PlugOpen({}, settings);
  const std::string file = WriteFile(":00000001FF\n");

  // During the pause: the pause ends early and no block is sent.
  model->SetPacketHook([&](const hidsim::AltoModel::Packet& packet) {
    // The flag goes up as the header arrives, before the five-second pause has run out.
    if (packet.command == 8) *stopping = true;
  });
  EXPECT_EQ(alto->UpdateFirmware(file.c_str()), FirmwareStopping);
  EXPECT_TRUE(SentBlocks().empty());

  // Between blocks.
  *stopping = false;
  PlugOpen({}, [&] {
    DriverSettings quick = QuickSettings();
    quick.stopping = stopping;
    return quick;
  }());
  // PlugOpen made a new model, so the hook has to be installed again. Block 5 itself still goes
  // out, and the stop takes effect before block 6.
  model->SetPacketHook([&](const hidsim::AltoModel::Packet& packet) {
    if (packet.command == 9 && packet.data[0] == 5) *stopping = true;
  });
  EXPECT_EQ(alto->UpdateFirmware(file.c_str()), FirmwareStopping);
  EXPECT_EQ(SentBlocks().back(), 5);
}

TEST_F(AltoFirmwareTest, PauseSitsBetweenHeaderAndFirstBlock) {
  EXPECT_EQ(DriverSettings{}.altoFirmwarePause, std::chrono::milliseconds(2000));
  DriverSettings settings;
  settings.altoFirmwarePause = std::chrono::milliseconds(30);
  PlugOpen({}, settings);
  std::chrono::steady_clock::time_point header;
  std::chrono::steady_clock::time_point firstBlock;
  model->SetPacketHook([&](const hidsim::AltoModel::Packet& packet) {
    if (packet.command == 8) header = std::chrono::steady_clock::now();
    // Both number bytes are needed: blocks 256, 512, 768 and 1024 also have a low byte of 0 and
    // would overwrite the time of the first block.
    if (packet.command == 9 && packet.data[0] == 0 && packet.data[1] == 0) {
      firstBlock = std::chrono::steady_clock::now();
    }
  });
  EXPECT_EQ(alto->UpdateFirmware(WriteFile(":00000001FF\n").c_str()), FirmwareFlashed);
  // Only the lower bound is checked, so a slow machine cannot make the test fail.
  EXPECT_GE(firstBlock - header, std::chrono::milliseconds(30));
}

TEST_F(AltoFirmwareTest, BlockAcknowledgedOnlyAtTheSecondAttemptIsNotSentTwiceOver) {
  PlugOpen();
  // Blocks 0 to 2 pass, then a single failure hits block 3. Its repeat succeeds, so the upload has
  // 1150 + 1 block packets, with block 3 at positions 3 and 4.
  model->Script({.fault = Script::Fault::StatusWord, .command = 9, .skip = 3, .count = 1});
  EXPECT_EQ(alto->UpdateFirmware(WriteFile(":00000001FF\n").c_str()), FirmwareFlashed);
  const auto blocks = SentBlocks();
  ASSERT_EQ(blocks.size(), 1151u);
  EXPECT_EQ(blocks[3], 3);
  EXPECT_EQ(blocks[4], 3);
  EXPECT_EQ(model->FlashedImage(), ExpectedImage({}, 160));
}

TEST_F(AltoFirmwareTest, SampleFirmwareFileIsValid) {
  FirmwareImage image;
  const HexReadResult result = ReadIntelHexFile(HALCY_SAMPLE_FIRMWARE, image);
  ASSERT_TRUE(result.Good()) << HexVerdictText(result.verdict) << " at line " << result.line;
  // Guards against a sample that parses but holds next to no data.
  EXPECT_GE(result.dataRecords, 20u);
  PlugOpen();
  EXPECT_EQ(ResponseBytes(Flash(HALCY_SAMPLE_FIRMWARE)), Result(FirmwareFlashed));
  // The tail is added only now because the driver stamps its own copy. 160 is the first stamp of
  // the newly made driver.
  WriteFirmwareTail(image, 160);
  EXPECT_EQ(model->FlashedImage(), Bytes(image.begin(), image.end()));
}

// The service always hands the driver its stop flag, so the pause it really
// takes is the sliced one; it must last the whole 2000 ms while no stop comes.
TEST_F(AltoFirmwareTest, PauseWithTheServiceStopFlagLastsItsFull2000Ms) {
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  DriverSettings settings;  // the default pause
  settings.stopping = stopping;
  PlugOpen({}, settings);
  std::chrono::steady_clock::time_point header;
  std::chrono::steady_clock::time_point firstBlock;
  model->SetPacketHook([&](const hidsim::AltoModel::Packet& packet) {
    if (packet.command == 8) header = std::chrono::steady_clock::now();
    if (packet.command == 9) {
      // The flag rises with the first block, so the upload ends there and the recorded time is not
      // overwritten by later blocks.
      firstBlock = std::chrono::steady_clock::now();
      *stopping = true;  // enough: the rest of the upload is not the point
    }
  });
  EXPECT_EQ(alto->UpdateFirmware(WriteFile(":00000001FF\n").c_str()), FirmwareStopping);
  EXPECT_GE(firstBlock - header, std::chrono::milliseconds(2000));
}

}  // namespace
}  // namespace halcy::alto_test
