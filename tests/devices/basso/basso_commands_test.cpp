/*
 * Sends pipe requests to the Basso driver and compares the response status, the reports written,
 * the driver's tables and the emulated keyboard's own state. Cases() lists the commands, partly
 * through helpers that build similar rows, and one parameterized test plays the steps of each row
 * in order on a freshly opened driver. The tables carry over from step to step, so an early step
 * can set a value that a later one must overwrite. Further tests cut requests one byte short, read
 * the identify answer, and commit tables that were edited directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "basso_fixture.h"
#include "wire/pipe_message.h"

namespace halcy::testing {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

// Key code 1 is key index 45.
constexpr std::uint8_t kCode = 0x01;
constexpr std::size_t kKey = 45;
// What both colour tables hold for every key after Open.
constexpr basso::Color kGreen = {0x00, 0xFF, 0x00};
constexpr basso::Color kColor = {0x11, 0x22, 0x33};

// The kind is byte 4, the command byte 6, and the arguments start at byte 7. The lengths in the
// short-request test count these seven bytes too.
Bytes Request(std::uint8_t kind, std::uint8_t command, Bytes arguments) {
  Bytes request = {0x00, 0xFE, 0xFF, 0xFF, kind, 0x00, command};
  request.insert(request.end(), arguments.begin(), arguments.end());
  return request;
}
// Kind 0x01 is a command, while query 47 below uses kind 0x00.
Bytes Cmd(std::uint8_t command, Bytes arguments = {}) {
  return Request(0x01, command, std::move(arguments));
}

// A commit is 25 reports in this fixed order. A colour stream is 3 x 144 = 432 bytes at 60 per
// report, hence eight reports for 0x09 and for 0x0A.
const Bytes kCommit =
    Concat({Repeat(0x0F, 3), Repeat(0x0E, 3), Repeat(0x0A, 8), Repeat(0x0D, 3), Repeat(0x09, 8)});

// Byte p of the colour stream carried by eight 0x09 or 0x0A reports.
std::uint8_t StreamByte(const std::vector<Bytes>& colorReports, std::size_t p) {
  // The stream starts at byte 5 of each report. Position 144 + 45 = 189 is in report 3 at byte 5 +
  // 9 = 14. With too few reports, at() throws and the test fails instead of reading past the end.
  return colorReports.at(p / 60).at(5 + p % 60);
}

// Keeps the order of sending, which StreamByte relies on to find a position.
std::vector<Bytes> OfCommand(const std::vector<Bytes>& reports, std::uint8_t command) {
  std::vector<Bytes> picked;
  for (const Bytes& r : reports) {
    if (r[2] == command) picked.push_back(r);
  }
  return picked;
}

// Holds only once all five tables were uploaded, since the per-key commands change the driver's
// copy alone.
void ExpectTablesEqualKeyboard(const HCDeviceBasso& d, hidsim::BassoModel& m) {
  const auto t = m.TablesOf(d.activeProfile);
  EXPECT_EQ(Flat(t.primaryColors), Flat(d.primaryColors));
  EXPECT_EQ(Flat(t.secondaryColors), Flat(d.secondaryColors));
  EXPECT_EQ(Flat(t.primaryEffects), Flat(d.primaryEffects));
  EXPECT_EQ(Flat(t.secondaryEffects), Flat(d.secondaryEffects));
  EXPECT_EQ(Flat(t.secondaryParams), Flat(d.secondaryParams));
}

// Also serves to show that a refused request left the tables as Open set them.
void ExpectDefaultTables(const HCDeviceBasso& d) {
  EXPECT_THAT(d.primaryColors, Each(kGreen));
  EXPECT_THAT(d.secondaryColors, Each(kGreen));
  EXPECT_THAT(d.primaryEffects, Each(0));
  EXPECT_THAT(d.secondaryEffects, Each(0));
  EXPECT_THAT(d.secondaryParams, Each(0));
}

// The reports are those of this step alone, because the test clears the log after each one.
struct Step {
  Bytes request;
  std::uint8_t status;
  Bytes reports;  // report commands sent, in order
};

using Check =
    std::function<void(const HCDeviceBasso&, hidsim::BassoModel&, const std::vector<Bytes>& sent)>;

// arm runs after Open and before the first step, so a refusal it sets up cannot hit Open's own
// reports. check runs once at the end with the reports of all steps joined. The name becomes part
// of the gtest name, so it has to be unique and made of letters and digits.
struct CommandCase {
  std::string name;
  std::vector<Step> steps;
  Check check;
  std::function<void(hidsim::BassoModel&)> arm = nullptr;
};

// Per-key commands that store a colour and an effect code and send nothing.
CommandCase StoresKey(std::uint8_t command, bool secondary, std::uint8_t effect, bool withColor) {
  Bytes arguments = {kCode};
  if (withColor) arguments.insert(arguments.end(), kColor.begin(), kColor.end());
  return {"Command" + std::to_string(command),
          {{Cmd(command, arguments), StatusOk, {}}},
          [=](const HCDeviceBasso& d, hidsim::BassoModel&, const std::vector<Bytes>&) {
            const auto& colors = secondary ? d.secondaryColors : d.primaryColors;
            const auto& effects = secondary ? d.secondaryEffects : d.primaryEffects;
            // The neighbours on both sides are looked at as well, so that an index off by one
            // shows up. Without a colour in the request, the key keeps its default.
            EXPECT_EQ(colors[kKey], withColor ? kColor : kGreen);
            EXPECT_EQ(colors[kKey - 1], kGreen);
            EXPECT_EQ(effects[kKey], effect);
            EXPECT_EQ(effects[kKey + 1], 0);
          }};
}

// All-keys commands on the primary tables.
CommandCase StoresAll(std::uint8_t command, std::uint8_t effect, bool withColor, Bytes reports) {
  return {"Command" + std::to_string(command),
          // A per-key effect first, which the all-keys command overwrites.
          {{Cmd(3, {kCode, 0x01, 0x02, 0x03}), StatusOk, {}},
           {Cmd(command, withColor ? Bytes{0x10, 0x20, 0x30} : Bytes{}), StatusOk, reports}},
          [=](const HCDeviceBasso& d, hidsim::BassoModel& m, const std::vector<Bytes>&) {
            // The first step gave one key colour 01 02 03 and effect 4. A command with a colour
            // must replace both everywhere, while one without must leave that colour and change
            // the effects only.
            const basso::Color all = {0x10, 0x20, 0x30};
            if (withColor) {
              EXPECT_THAT(d.primaryColors, Each(all));
            } else {
              EXPECT_EQ(d.primaryColors[kKey], (basso::Color{0x01, 0x02, 0x03}));
              EXPECT_EQ(d.primaryColors[0], kGreen);
            }
            EXPECT_THAT(d.primaryEffects, Each(effect));
            const auto t = m.TablesOf(6);
            EXPECT_EQ(Flat(t.primaryEffects), Flat(d.primaryEffects));
            // Commands without a colour upload no colour table. The 01 02 03 of the first step is
            // then known to the driver only, and comparing with the keyboard would fail.
            if (withColor) {
              EXPECT_EQ(Flat(t.primaryColors), Flat(d.primaryColors));
            }
          }};
}

// These commands write to the keyboard at once, in two reports: 0x0C with the colour, then 0x42
// with the effect. Both name the key by its index 45, not by the code 1 from the request.
CommandCase KeyNow(std::uint8_t command, std::uint8_t effect) {
  return {"Command" + std::to_string(command),
          {{Cmd(command, {kCode, 0x11, 0x22, 0x33}), StatusOk, {0x0C, 0x42}}},
          [=](const HCDeviceBasso& d, hidsim::BassoModel& m, const std::vector<Bytes>& sent) {
            EXPECT_THAT(sent, ElementsAre(R({0x00, 0x07, 0x0C, 0x06, 0x01, 45, 0x11, 0x22, 0x33}),
                                          R({0x00, 0x07, 0x42, 45, effect})));
            EXPECT_EQ(d.secondaryColors[kKey], kColor);
            EXPECT_EQ(d.secondaryEffects[kKey], 0) << "the effect code is sent, not stored";
            EXPECT_EQ(m.KeyNowOf(45).color, kColor);
            EXPECT_EQ(m.KeyNowOf(45).effect, effect);
          }};
}

// Command 137 first stores effect 5, so that even command 129, which stores effect 0, makes a
// visible change. The parameter is the byte after the colour.
CommandCase SecondaryWithParam(std::uint8_t command, std::uint8_t effect) {
  return {"Command" + std::to_string(command),
          {{Cmd(137, {kCode, 0x01, 0x01, 0x01}), StatusOk, {}},
           {Cmd(command, {kCode, 0x11, 0x22, 0x33, 0x77}), StatusOk, {}}},
          [=](const HCDeviceBasso& d, hidsim::BassoModel&, const std::vector<Bytes>&) {
            EXPECT_EQ(d.secondaryColors[kKey], kColor);
            EXPECT_EQ(d.secondaryParams[kKey], 0x77);
            EXPECT_EQ(d.secondaryEffects[kKey], effect);
            EXPECT_EQ(d.primaryColors[kKey], kGreen);
          }};
}

std::vector<CommandCase> Cases() {
  std::vector<CommandCase> cases = {
      {"Command1ThenCommit",
       {{Cmd(1, {kCode, 0x11, 0x22, 0x33}), StatusOk, {}}, {Cmd(255), StatusOk, kCommit}},
       [](const HCDeviceBasso& d, hidsim::BassoModel& m, const std::vector<Bytes>& sent) {
         // The stream holds all first colour bytes, then all second, then all third, 144 apart.
         // Key 45 is thus found at 45, 189 and 333. The key after it is still green, so its first
         // byte is 0x00.
         const auto colors = OfCommand(sent, 0x09);
         EXPECT_EQ(StreamByte(colors, kKey), 0x11);
         EXPECT_EQ(StreamByte(colors, 144 + kKey), 0x22);
         EXPECT_EQ(StreamByte(colors, 288 + kKey), 0x33);
         EXPECT_EQ(StreamByte(colors, kKey + 1), 0x00);
         ExpectTablesEqualKeyboard(d, m);
       }},
      StoresAll(2, 0, true, Concat({Repeat(0x0D, 3), Repeat(0x09, 8)})),
      StoresKey(3, false, 4, true),
      StoresAll(4, 4, true, Concat({Repeat(0x09, 8), Repeat(0x0D, 3)})),
      StoresKey(5, false, 1, true),
      StoresAll(6, 1, true, Concat({Repeat(0x09, 8), Repeat(0x0D, 3)})),
      StoresKey(7, false, 3, false),
      StoresAll(8, 3, false, Repeat(0x0D, 3)),
      KeyNow(9, 5),
      KeyNow(10, 7),
      KeyNow(11, 6),
      StoresAll(12, 2, false, Repeat(0x0D, 3)),
      {"Command17",
       {{Cmd(17), StatusOk, {0x01, 0x01}}},
       [](const HCDeviceBasso& d, hidsim::BassoModel& m, const std::vector<Bytes>& sent) {
         // Profile 0 is selected first and 6 after it, so the keyboard ends on the profile it
         // started with.
         EXPECT_THAT(sent, ElementsAre(R({0x00, 0x07, 0x01, 0x00}), R({0x00, 0x07, 0x01, 0x06})));
         EXPECT_EQ(d.activeProfile, 6);
         EXPECT_EQ(m.CurrentProfile(), 6);
       }},
      {"Command17FirstRefused",
       {{Cmd(17), StatusFailed, {0x01}}},
       [](const HCDeviceBasso& d, hidsim::BassoModel& m, const std::vector<Bytes>& sent) {
         // Once the first selection is refused the second is not sent, and the keyboard stays on
         // profile 6.
         EXPECT_THAT(sent, ElementsAre(R({0x00, 0x07, 0x01, 0x00})));
         EXPECT_EQ(d.activeProfile, 6);
         EXPECT_EQ(m.CurrentProfile(), 6);
       },
       [](hidsim::BassoModel& m) { m.RejectReport(1, 0x01); }},
      {"Command64",
       {{Cmd(7, {kCode}), StatusOk, {}}, {Cmd(64, {kCode}), StatusOk, {}}},
       [](const HCDeviceBasso& d, hidsim::BassoModel&, const std::vector<Bytes>&) {
         // The first step stored effect 3 for the key, which this command sets back to 0 without a
         // report.
         EXPECT_THAT(d.primaryEffects, Each(0));
       }},
      SecondaryWithParam(129, 0),
      SecondaryWithParam(131, 4),
      SecondaryWithParam(133, 1),
      {"Command135",
       {{Cmd(135, {kCode, 0x5A, 0x66, 0x77, 0x88}), StatusOk, {}}},
       [](const HCDeviceBasso& d, hidsim::BassoModel&, const std::vector<Bytes>&) {
         // Here the parameter follows the key code directly. The three bytes after it are ignored,
         // so the colour stays green.
         EXPECT_EQ(d.secondaryParams[kKey], 0x5A);
         EXPECT_EQ(d.secondaryEffects[kKey], 3);
         EXPECT_EQ(d.secondaryColors[kKey], kGreen);
       }},
      StoresKey(137, true, 5, true),
      StoresKey(138, true, 7, true),
      StoresKey(139, true, 6, true),
      {"Command192",
       {{Cmd(1, {kCode, 0x11, 0x22, 0x33}), StatusOk, {}},
        {Cmd(137, {kCode, 0x44, 0x55, 0x66}), StatusOk, {}},
        {Cmd(192, {kCode}), StatusOk, {}}},
       [](const HCDeviceBasso& d, hidsim::BassoModel&, const std::vector<Bytes>&) {
         // The primary colour is copied over 44 55 66, and effect 5 from command 137 is cleared.
         EXPECT_EQ(d.secondaryColors[kKey], kColor);
         EXPECT_EQ(d.secondaryEffects[kKey], 0);
       }},
      {"Command255ThirdUploadRefused",
       {{Cmd(255), StatusFailed, Concat({Repeat(0x0F, 3), Repeat(0x0E, 3), Repeat(0x0A, 1)})}},
       [](const HCDeviceBasso& d, hidsim::BassoModel&, const std::vector<Bytes>&) {
         // The refused 0x0A report ends the commit after 3 + 3 + 1 reports, so nothing of 0x0D or
         // 0x09 goes out.
         ExpectDefaultTables(d);
       },
       [](hidsim::BassoModel& m) { m.RejectReport(1, 0x0A); }},
      {"Command2SecondUploadRefused",
       {{Cmd(2, {0x10, 0x20, 0x30}), StatusFailed, Concat({Repeat(0x0D, 3), Repeat(0x09, 1)})}},
       [](const HCDeviceBasso& d, hidsim::BassoModel&, const std::vector<Bytes>&) {
         EXPECT_THAT(d.primaryColors, Each(basso::Color{0x10, 0x20, 0x30}))
             << "tables stay changed when a transfer fails";
       },
       [](hidsim::BassoModel& m) { m.RejectReport(1, 0x09); }},
      {"KeyCodesWithoutAKey",
       {{Cmd(1, {0x00, 0x11, 0x22, 0x33}), StatusFailed, {}},
        {Cmd(129, {118, 0x11, 0x22, 0x33, 0x77}), StatusFailed, {}},
        {Cmd(9, {255, 0x11, 0x22, 0x33}), StatusFailed, {}}},
       [](const HCDeviceBasso& d, hidsim::BassoModel&, const std::vector<Bytes>&) {
         // Codes 0, 118 and 255 lie just outside or far from the valid range 1 to 117. Command 9
         // would normally send at once, so its empty report list matters most.
         ExpectDefaultTables(d);
       }},
      {"UnknownCommandsAndKinds",
       {{Cmd(99), StatusFailed, {}},
        {Cmd(47), StatusFailed, {}},
        {Request(0x00, 1, {kCode, 0x11, 0x22, 0x33}), StatusFailed, {}}},
       [](const HCDeviceBasso& d, hidsim::BassoModel&, const std::vector<Bytes>&) {
         // Number and kind have to match: 47 fails as a command, and command 1 fails when sent as
         // kind 0x00.
         ExpectDefaultTables(d);
       }},
  };
  return cases;
}

class BassoCommandTest : public BassoFixture, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(BassoCommandTest, ChangesTablesAndSendsAsTheCommandTableSays) {
  const CommandCase& c = GetParam();
  HCDeviceBasso& driver = PlugOpen();
  if (c.arm) c.arm(model());
  std::vector<Bytes> all;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    auto request =
        ParseRequest(step.request.data(), static_cast<std::uint32_t>(step.request.size()));
    ASSERT_NE(request, nullptr);
    PipeResponse response;
    response.kind = request->kind;
    driver.HandleRequest(*request, response);
    const std::uint16_t pid = halcy::settings::kProductIdBasso;
    // The product id comes low byte first, and the status is the seventh and last byte.
    EXPECT_THAT(response.Bytes(),
                ElementsAre(0x00, 0xFE, 0xFF, 0xFF, pid & 0xFF, pid >> 8, step.status));
    const std::vector<Bytes> sent = Sent();
    // Has to come after Sent() has copied the reports and before the next step, or that step would
    // be charged with them.
    device_->ClearLog();
    EXPECT_EQ(CommandsOf(sent), step.reports);
    all.insert(all.end(), sent.begin(), sent.end());
  }
  c.check(driver, model(), all);
}

INSTANTIATE_TEST_SUITE_P(Basso, BassoCommandTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// A request one byte short of what its command reads is refused before any
// table changes or any report goes out.
class BassoShortRequestTest : public BassoFixture,
                              public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(BassoShortRequestTest, IsRefusedAndChangesNothing) {
  const auto [command, needed] = GetParam();
  HCDeviceBasso& driver = PlugOpen();
  Bytes bytes = Cmd(static_cast<std::uint8_t>(command), {kCode, 0x11, 0x22, 0x33, 0x77});
  // The built request has 12 bytes, the most a command here reads, so this only ever cuts.
  bytes.resize(static_cast<std::size_t>(needed));
  auto full = ParseRequest(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  auto shortened = ParseRequest(bytes.data(), static_cast<std::uint32_t>(bytes.size() - 1));
  // The parser accepts the short request, so it is the command's own handling that must refuse it.
  ASSERT_NE(shortened, nullptr);

  PipeResponse response;
  response.kind = Command;
  // The short request goes first, while the tables are still at their defaults; the full one may
  // change them.
  driver.HandleRequest(*shortened, response);
  ASSERT_EQ(response.Bytes().size(), 7u);
  EXPECT_EQ(response.Bytes()[6], StatusFailed);
  ExpectDefaultTables(driver);
  EXPECT_TRUE(Sent().empty());

  driver.HandleRequest(*full, response);
  EXPECT_EQ(response.Bytes()[6], StatusOk) << "the full request is enough";
}

// Seven header bytes plus what the command reads: 8 for a key code, 9 with a parameter, 10 for a
// colour alone, 11 for code and colour, 12 for code, colour and parameter. Commands 8, 12, 17 and
// 255 take no arguments and have no row.
INSTANTIATE_TEST_SUITE_P(
    Basso, BassoShortRequestTest,
    ::testing::Values(std::pair{1, 11}, std::pair{2, 10}, std::pair{3, 11}, std::pair{4, 10},
                      std::pair{5, 11}, std::pair{6, 10}, std::pair{7, 8}, std::pair{9, 11},
                      std::pair{10, 11}, std::pair{11, 11}, std::pair{64, 8}, std::pair{129, 12},
                      std::pair{131, 12}, std::pair{133, 12}, std::pair{135, 9}, std::pair{137, 11},
                      std::pair{138, 11}, std::pair{139, 11}, std::pair{192, 8}),
    [](const auto& info) { return "Command" + std::to_string(info.param.first); });

class BassoIdentifyTest : public BassoFixture {};

TEST_F(BassoIdentifyTest, QueryFortySevenAnswersVersionAndWritePath) {
  HCDeviceBasso& driver = PlugOpen({.version = 0x21});
  const Bytes bytes = Request(0x00, 47, {});
  auto request = ParseRequest(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  PipeResponse response;
  driver.HandleRequest(*request, response);
  const std::uint16_t pid = halcy::settings::kProductIdBasso;
  Bytes expected = {0x00,
                    0xFE,
                    0xFF,
                    0xFF,
                    static_cast<std::uint8_t>(pid & 0xFF),
                    static_cast<std::uint8_t>(pid >> 8),
                    0x15,
                    0x21,
                    0x00,
                    0x00};
  // The path follows from byte 10 without a terminating zero, since the comparison covers the
  // whole response.
  expected.insert(expected.end(), writePath_.begin(), writePath_.end());
  EXPECT_THAT(response.Bytes(), ::testing::ElementsAreArray(expected));
}

TEST_F(BassoIdentifyTest, AfterOpenAndACommitTheKeyboardHoldsTheDriverTables) {
  // The keyboard starts filled with 0xA5, so tables can only match if they were really uploaded.
  HCDeviceBasso& driver = PlugOpen({.initialFill = 0xA5});
  driver.primaryColors[3] = {1, 2, 3};
  // Index 143 is the last entry and belongs to no key code, which shows that the commit sends
  // whole tables.
  driver.secondaryEffects[143] = 7;
  ASSERT_EQ(driver.CommitTables(), 0);
  ExpectTablesEqualKeyboard(driver, model());
  EXPECT_THAT(model().TablesOf(6).secondaryParams, Each(0x00));
}

}  // namespace
}  // namespace halcy::testing
