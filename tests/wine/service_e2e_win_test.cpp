// The installed service under Wine, reached over \\.\PIPE\halcy_pipe with
// three emulated keyboards. scripts/wine_test.sh starts the service with
// `sc start` and runs this with HALCY_WINE_SERVICE set; elsewhere it skips.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "halcy/settings.h"
#include "halcy_client.h"
#include "serving/pipe_server.h"

namespace halcy {
namespace {

using client::Connection;
using client::ErrorKind;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kPatience = 10s;

Bytes Le16(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

// Built in place: GCC 12 sees a false out-of-bounds copy in vector::insert.
Bytes Concat(std::initializer_list<Bytes> parts) {
  std::size_t size = 0;
  for (const Bytes& p : parts) size += p.size();
  Bytes all(size);
  std::size_t at = 0;
  for (const Bytes& p : parts) {
    for (std::uint8_t b : p) all[at++] = b;
  }
  return all;
}

const Bytes kAlto = Le16(settings::kProductIdAlto1);
const Bytes kBasso = Le16(settings::kProductIdBasso);
const Bytes kCorvo = Le16(settings::kProductIdCorvo);

class ServiceUnderWineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("HALCY_WINE_SERVICE") == nullptr) {
      GTEST_SKIP() << "needs the installed, running service (scripts/wine_test.sh)";
    }
  }

  Bytes Exchange(Connection& connection, const Bytes& request) {
    Bytes reply;
    EXPECT_TRUE(connection.Exchange(request, reply, kPatience)) << connection.Error().text;
    return reply;
  }
  Bytes Ask(const Bytes& request) {
    Connection connection;
    EXPECT_TRUE(connection.Connect(DefaultPipeEndpoint(), kPatience)) << connection.Error().text;
    return Exchange(connection, request);
  }

  const Bytes kVersionRequest = {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 15};
  const Bytes kVersionReply = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
                               0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
};

TEST_F(ServiceUnderWineTest, ListsTheThreeKeyboardsByteForByte) {
  EXPECT_EQ(Ask({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
            (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x15, 0x00, 0xFE, 0xFF, 0xFF, 0x01, 0xFE,
                   0xFF, 0xFF, 0x02, 0xFE, 0xFF, 0xFF}));
  // Product id, device id and the version each emulated keyboard reports.
  EXPECT_EQ(Ask({0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 13}),
            Concat({{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
                    kAlto,
                    {0x00, 0xFE, 0xFF, 0xFF, 0x01, 0x04, 0x02},
                    kBasso,
                    {0x01, 0xFE, 0xFF, 0xFF, 0x21, 0x00, 0x00},
                    kCorvo,
                    {0x02, 0xFE, 0xFF, 0xFF, 0x01, 0x03, 0x00}}));
}

// Each answer below is the emulated keyboard's own: an Alto acknowledge, the
// Basso's acknowledges, a Corvo reply frame.
TEST_F(ServiceUnderWineTest, EachModelAnswersByteForByte) {
  struct Case {
    const char* model;
    Bytes request;
    Bytes reply;
  };
  const Case cases[] = {
      {"alto",
       {0x00, 0xFE, 0xFF, 0xFF, 0x01, 0x00, 40, 0, 1, 9, 0, 0xFF, 0, 0, 0,
        0,    0,    0x80, 0,    0,    0,    0,  0, 0, 0, 0, 0,    0, 0},
       Concat({{0x00, 0xFE, 0xFF, 0xFF}, kAlto, {20}})},
      {"basso",
       {0x01, 0xFE, 0xFF, 0xFF, 0x01, 0x00, 255},
       Concat({{0x01, 0xFE, 0xFF, 0xFF}, kBasso, {0}})},
      {"corvo",
       {0x02, 0xFE, 0xFF, 0xFF, 0x01, 0x00, 2, 0x10, 0x20, 0x30},
       Concat({{0x02, 0xFE, 0xFF, 0xFF}, kCorvo, {0}})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ask(c.request), c.reply) << c.model;
  }
  // Identify: data status, the version, then the keyboard's HID path.
  const Case identify[] = {
      {"alto",
       {0x00, 0xFE, 0xFF, 0xFF, 0x00, 0x00, 47},
       Concat({{0x00, 0xFE, 0xFF, 0xFF}, kAlto, {0x15, 0x01, 0x04, 0x02}})},
      {"basso",
       {0x01, 0xFE, 0xFF, 0xFF, 0x00, 0x00, 47},
       Concat({{0x01, 0xFE, 0xFF, 0xFF}, kBasso, {0x15, 0x21, 0x00, 0x00}})},
      {"corvo",
       {0x02, 0xFE, 0xFF, 0xFF, 0x00, 0x00, 47},
       Concat({{0x02, 0xFE, 0xFF, 0xFF}, kCorvo, {0x15, 0x01, 0x03, 0x00}})},
  };
  for (const Case& c : identify) {
    const Bytes reply = Ask(c.request);
    ASSERT_GT(reply.size(), c.reply.size()) << c.model;
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(c.reply.size())),
              c.reply)
        << c.model;
  }
}

TEST_F(ServiceUnderWineTest, FifthClientIsServedAfterOneOfFourLeaves) {
  std::vector<Connection> four(4);
  for (Connection& c : four) {
    ASSERT_TRUE(c.Connect(DefaultPipeEndpoint(), kPatience)) << c.Error().text;
    EXPECT_EQ(Exchange(c, kVersionRequest), kVersionReply);
  }
  Connection fifth;
  EXPECT_FALSE(fifth.Connect(DefaultPipeEndpoint(), 200ms));
  EXPECT_EQ(fifth.Error().kind, ErrorKind::Timeout) << fifth.Error().text;
  four[0].Close();
  ASSERT_TRUE(fifth.Connect(DefaultPipeEndpoint(), kPatience)) << fifth.Error().text;
  EXPECT_EQ(Exchange(fifth, kVersionRequest), kVersionReply);
  for (std::size_t i = 1; i < four.size(); ++i) {
    EXPECT_EQ(Exchange(four[i], kVersionRequest), kVersionReply);
  }
}

}  // namespace
}  // namespace halcy
