// What is remembered of a keyboard: command sequences in, the requests that
// would be replayed out, with each model's own description of its commands.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/model_descriptor.h"
#include "lighting/keyboard_lighting.h"

namespace halcy {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Command(std::uint8_t command, Bytes args = {}) {
  Bytes request = {0x00, 0xFE, 0xFF, 0xFF, 1, 0, command};
  for (std::uint8_t byte : args) request.push_back(byte);
  return request;
}
Bytes Query(std::uint8_t command, Bytes args = {}) {
  Bytes request = Command(command, std::move(args));
  request[4] = 0;
  return request;
}

// Key code, then a colour.
Bytes Key(std::uint8_t command, std::uint8_t key, std::uint8_t red) {
  return Command(command, {key, red, 0x20, 0x30});
}
// Selector, the byte the driver sets, key index, then a record.
Bytes AltoRecord(std::uint8_t selector, std::uint8_t key, std::uint8_t value) {
  return Command(40, {selector, 0, key, value, 0, 0, 0});
}

struct Case {
  std::string name;
  std::string model;
  std::vector<Bytes> accepted;
  std::vector<Bytes> replayed;
};

const Case kCases[] = {
    {"CorvoLastColourOfAKeyWins", "corvo", {Key(1, 5, 0x10), Key(1, 5, 0x11)}, {Key(1, 5, 0x11)}},
    {"CorvoKeysKeepTheirOwn",
     "corvo",
     {Key(1, 5, 0x10), Key(1, 6, 0x11), Key(3, 5, 0x12)},
     {Key(1, 6, 0x11), Key(3, 5, 0x12)}},
    {"CorvoAllKeysReplacesEverythingBefore",
     "corvo",
     {Key(1, 5, 0x10), Key(129, 6, 0x11), Command(4, {1, 2, 3})},
     {Command(4, {1, 2, 3})}},
    {"CorvoPerKeyAfterAllKeysStays",
     "corvo",
     {Command(4, {1, 2, 3}), Key(1, 5, 0x10)},
     {Command(4, {1, 2, 3}), Key(1, 5, 0x10)}},
    // Command 2 leaves the colour the driver stores, which command 7 sends.
    {"CorvoAllKeysThatKeepsStoredColoursKeepsWhatSetThem",
     "corvo",
     {Key(1, 5, 0x10), Command(2, {1, 2, 3}), Command(7, {5})},
     {Key(1, 5, 0x10), Command(2, {1, 2, 3}), Command(7, {5})}},
    {"CorvoStoredColourSentAgainThenReplaced",
     "corvo",
     {Key(1, 5, 0x10), Command(7, {5}), Key(1, 5, 0x11)},
     {Key(1, 5, 0x11)}},
    // Key code 109 also takes a colour-only frame, which only command 1 sends.
    {"CorvoColourOnlyKeyKeepsItsCommandOne",
     "corvo",
     {Key(1, 109, 0x10), Key(3, 109, 0x11)},
     {Key(1, 109, 0x10), Key(3, 109, 0x11)}},
    {"CorvoQueriesAreNotLighting", "corvo", {Query(47), Query(1, {5, 1, 2, 3})}, {}},
    {"BassoNothingWithoutACommit", "basso", {Key(1, 5, 0x10), Command(4, {1, 2, 3})}, {}},
    {"BassoTablesAsAtTheCommit",
     "basso",
     {Key(1, 5, 0x10), Command(255), Key(1, 5, 0x11)},
     {Key(1, 5, 0x10), Command(255)}},
    {"BassoLaterCommitTakesTheNewColour",
     "basso",
     {Key(1, 5, 0x10), Command(255), Key(1, 5, 0x11), Command(255)},
     {Key(1, 5, 0x11), Command(255)}},
    // Different tables of one key: neither replaces the other.
    {"BassoColourAndEffectOfOneKeyBothStay",
     "basso",
     {Key(1, 5, 0x10), Command(7, {5}), Command(255)},
     {Key(1, 5, 0x10), Command(7, {5}), Command(255)}},
    // 192 copies the primary colour: the colour it copied must stay before it.
    {"BassoCopyKeepsTheColourItCopied",
     "basso",
     {Key(1, 5, 0x10), Command(192, {5}), Key(1, 5, 0x11), Command(255)},
     {Key(1, 5, 0x10), Command(192, {5}), Key(1, 5, 0x11), Command(255)}},
    {"BassoAllKeysReplacesTheTablesItSets",
     "basso",
     {Key(1, 5, 0x10), Key(129, 5, 0x11), Command(4, {1, 2, 3}), Command(255)},
     {Key(129, 5, 0x11), Command(4, {1, 2, 3}), Command(255)}},
    {"BassoCommitOfNothingKeepsNothing", "basso", {Command(255), Command(17)}, {}},
    {"AltoRecordPerSelectorAndKey",
     "alto",
     {AltoRecord(0, 9, 1), AltoRecord(1, 9, 2), AltoRecord(0, 9, 3), AltoRecord(0, 10, 4)},
     {AltoRecord(1, 9, 2), AltoRecord(0, 9, 3), AltoRecord(0, 10, 4)}},
    {"AltoSettingsLastOfEachNumber",
     "alto",
     {Command(43, {1}), Command(44, {2}), Command(43, {3})},
     {Command(44, {2}), Command(43, {3})}},
    // The Alto runs command 40 for either request kind.
    {"AltoRecordAsQuery", "alto", {Query(40, {0, 0, 9, 1})}, {Query(40, {0, 0, 9, 1})}},
    {"AltoReadsIdentifyAndFirmwareAreNotLighting",
     "alto",
     {Command(41), Command(42), Query(47), Command(0xF0, {1, 'x'}), Command(46)},
     {}},
};

class Compaction : public ::testing::TestWithParam<Case> {};

TEST_P(Compaction, KeepsWhatTheKeyboardWouldShow) {
  const Case& c = GetParam();
  DescribeLighting describe = nullptr;
  for (const ModelDescriptor* model : ModelDescriptors()) {
    if (c.model == model->name) describe = model->describeLighting;
  }
  if (describe == nullptr) GTEST_SKIP() << c.model << " is not in this build";
  KeyboardLighting lighting;
  for (const Bytes& request : c.accepted) lighting.Accept(request, describe(request));
  std::vector<Bytes> replayed;
  for (const LightingEntry& entry : lighting.Replay()) replayed.push_back(entry.request);
  EXPECT_EQ(replayed, c.replayed);
}

// A resume replays what is kept through the request routing, which records
// it again: that must leave the memory as it was.
TEST_P(Compaction, ReplayingWhatIsKeptKeepsTheSame) {
  const Case& c = GetParam();
  DescribeLighting describe = nullptr;
  for (const ModelDescriptor* model : ModelDescriptors()) {
    if (c.model == model->name) describe = model->describeLighting;
  }
  if (describe == nullptr) GTEST_SKIP() << c.model << " is not in this build";
  KeyboardLighting lighting;
  for (const Bytes& request : c.accepted) lighting.Accept(request, describe(request));
  const std::vector<LightingEntry> kept = lighting.Replay();
  for (const LightingEntry& entry : kept) lighting.Accept(entry.request, describe(entry.request));
  EXPECT_EQ(lighting.Replay(), kept);
  // Told once more, nothing changes.
  if (!kept.empty()) {
    EXPECT_FALSE(lighting.Accept(kept.back().request, describe(kept.back().request)));
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, Compaction, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// Ever new Alto selectors cannot grow one keyboard's memory without bound.
TEST(CompactionBound, OldestGiveWayPastTheLimit) {
  KeyboardLighting lighting;
  const LightingEffect effect{.scope = LightingEffect::Scope::OneKey, .writes = 1};
  for (std::size_t i = 0; i < kMaxKeptRequests + 10; ++i) {
    LightingEffect own = effect;
    own.slot = static_cast<std::uint16_t>(i);
    lighting.Accept(AltoRecord(static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0),
                    own);
  }
  const std::vector<LightingEntry> replay = lighting.Replay();
  ASSERT_EQ(replay.size(), kMaxKeptRequests);
  EXPECT_EQ(replay.front().effect.slot, 10);
}

}  // namespace
}  // namespace halcy
