/*
 * Checks the program's command line: how a listen address is parsed and written back, which
 * defaults and limits the options have, and what a run prints and returns. ParseOptions gives a
 * variant that holds either Options or an error text, so each test asks which of the two it got.
 * The runs through RunProgram collect their output in string streams and pass a stop flag that is
 * already set.
 */
#include "program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace halcy::openrgb {
namespace {

using ::testing::HasSubstr;

TEST(ListenAddress, Texts) {
  struct Case {
    const char* text;
    bool good;
    const char* normal;  // as Text() gives it back
  };
  // The port bounds are tested from both sides: 0 and 65535 pass, 65536 and -1 do not. localhost
  // comes back as 127.0.0.1.
  const Case cases[] = {
      {"127.0.0.1:6742", true, "127.0.0.1:6742"},
      {"localhost:7000", true, "127.0.0.1:7000"},
      {"0.0.0.0:0", true, "0.0.0.0:0"},
      {"192.168.1.20:65535", true, "192.168.1.20:65535"},
      {"127.0.0.1:65536", false, ""},
      {"127.0.0.1", false, ""},
      {"127.0.0:80", false, ""},
      {"127.0.0.256:80", false, ""},
      {"1.2.3.4.5:80", false, ""},
      {"::1:80", false, ""},
      {"127.0.0.1:-1", false, ""},
      {":80", false, ""},
  };
  for (const Case& c : cases) {
    auto address = ParseListenAddress(c.text);
    ASSERT_EQ(address.has_value(), c.good) << c.text;
    if (c.good) {
      EXPECT_EQ(address->Text(), c.normal);
    }
  }
  EXPECT_TRUE(ParseListenAddress("127.9.9.9:1")->IsLoopback());
  EXPECT_FALSE(ParseListenAddress("10.0.0.1:1")->IsLoopback());
}

TEST(Options, DefaultsAndEachOption) {
  auto defaults = std::get<Options>(ParseOptions({}));
  EXPECT_EQ(defaults.listen.Text(), "127.0.0.1:6742");
  EXPECT_EQ(defaults.maxClients, 16u);
  EXPECT_TRUE(defaults.serviceEndpoint.empty());

  auto given = std::get<Options>(
      ParseOptions({"--listen", "0.0.0.0:7000", "--socket", "/tmp/s", "--max-clients", "3"}));
  EXPECT_EQ(given.listen.Text(), "0.0.0.0:7000");
  EXPECT_EQ(given.serviceEndpoint, "/tmp/s");
  EXPECT_EQ(given.maxClients, 3u);
}

TEST(Options, WrongCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {"--listen"},
      {"--listen", "nowhere"},
      {"--max-clients", "0"},
      {"--max-clients", "257"},
      {"--max-clients", "2x"},
      {"--quiet"},
      {"serve"},
  };
  for (const auto& args : cases) {
    EXPECT_TRUE(std::holds_alternative<std::string>(ParseOptions(args))) << args[0];
  }
  std::ostringstream out, err;
  std::atomic<bool> stop{true};
  EXPECT_EQ(RunProgram({"--bogus"}, out, err, stop), 2);
  EXPECT_THAT(err.str(), HasSubstr("unknown argument --bogus"));
  EXPECT_THAT(err.str(), HasSubstr("usage: halcy-openrgb"));
}

TEST(Options, HelpNamesTheMissingAuthentication) {
  std::ostringstream out, err;
  std::atomic<bool> stop{true};
  EXPECT_EQ(RunProgram({"--help"}, out, err, stop), 0);
  // The match includes the line break and the indentation, so rewrapping the help text breaks this
  // test.
  EXPECT_THAT(out.str(), HasSubstr("no\n                       authentication"));
}

}  // namespace
}  // namespace halcy::openrgb
