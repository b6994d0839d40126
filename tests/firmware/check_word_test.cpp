#include "firmware/check_word.h"

#include <gtest/gtest.h>

#include <vector>

namespace halcy {
namespace {

TEST(CheckWordTest, ReversesTheBitsOfTheSum) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint16_t word;
  };
  std::vector<std::uint8_t> command9(61, 0xFF);
  command9[0] = 9;
  command9[1] = 200;
  const Case cases[] = {
      {{}, 0x0000},
      {{0x01}, 0x8000},
      {{0x11, 0x01}, 0x4800},  // command 17, sequence 1, zero data: bytes 00 48
      {command9, 0x69DC},      // command 9, sequence 200, data all FF: bytes DC 69
      {{0xFF, 0xFF, 0x02}, 0x0040},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckWord(c.bytes.data(), c.bytes.size()), c.word) << c.bytes.size();
  }
}

TEST(CheckWordTest, SumWrapsAt16Bits) {
  // 257 bytes of 0xFF sum to 65535; one more 0x01 wraps to 0.
  std::vector<std::uint8_t> bytes(257, 0xFF);
  EXPECT_EQ(CheckWord(bytes.data(), bytes.size()), 0xFFFF);
  bytes.push_back(0x01);
  EXPECT_EQ(CheckWord(bytes.data(), bytes.size()), 0x0000);
}

}  // namespace
}  // namespace halcy
