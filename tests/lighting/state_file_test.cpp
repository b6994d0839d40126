/*
 * Takes a lighting table through the text of a state file and back, and checks what loading
 * refuses or drops. Sample() fills a table with requests and the effects their models describe,
 * and Replayed() turns one keyboard's entry back into requests to compare. The damaged texts must
 * give no table at all, while an intact file loads without the models and requests this build does
 * not know.
 */
#include "lighting/state_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/model_descriptor.h"

namespace halcy {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Device id 0xFFFFFE00 in little-endian order, kind 1 (command), command 1, then key code 5 and
// its colour.
const Bytes kCorvoColour = {0x00, 0xFE, 0xFF, 0xFF, 1, 0, 1, 5, 0x10, 0x20, 0x30};
const Bytes kBassoColour = {0x01, 0xFE, 0xFF, 0xFF, 1, 0, 1, 6, 0x40, 0x50, 0x60};
const Bytes kBassoCommit = {0x01, 0xFE, 0xFF, 0xFF, 1, 0, 255};

LightingEffect Describe(const char* model, const Bytes& request) {
  for (const ModelDescriptor* descriptor : ModelDescriptors()) {
    if (std::string(model) == descriptor->name) return descriptor->describeLighting(request);
  }
  // A model that is not in this build gives a default effect; the tests that depend on one skip
  // first.
  return {};
}

LightingTable Sample() {
  LightingTable table;
  table["corvo path hidsim/corvo0:0"].Accept(kCorvoColour, Describe("corvo", kCorvoColour));
  table["basso serial AB 12"].Accept(kBassoColour, Describe("basso", kBassoColour));
  // The Basso replays nothing that was not committed, so without this its colour would be missing
  // from the results.
  table["basso serial AB 12"].Accept(kBassoCommit, Describe("basso", kBassoCommit));
  return table;
}

std::vector<Bytes> Replayed(const LightingTable& table, const std::string& identity) {
  std::vector<Bytes> out;
  auto it = table.find(identity);
  if (it == table.end()) return out;
  for (const LightingEntry& entry : it->second.Replay()) out.push_back(entry.request);
  return out;
}

TEST(StateFile, ReadsBackWhatItWrote) {
  if (FindModel(2) == nullptr || FindModel(3) == nullptr) GTEST_SKIP() << "needs basso and corvo";
  const std::string text = FormatStateFile(Sample());
  std::optional<LightingTable> read = ParseStateFile(text);
  ASSERT_TRUE(read) << text;
  EXPECT_EQ(Replayed(*read, "corvo path hidsim/corvo0:0"), std::vector<Bytes>{kCorvoColour});
  EXPECT_EQ(Replayed(*read, "basso serial AB 12"),
            (std::vector<Bytes>{kBassoColour, kBassoCommit}));
  // Writing the loaded table again must give the same text, which also covers what Replayed() does
  // not show.
  EXPECT_EQ(FormatStateFile(*read), text);
}

TEST(StateFile, EmptyTableIsAValidFile) {
  std::optional<LightingTable> read = ParseStateFile(FormatStateFile({}));
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());
}

TEST(StateFile, DamagedTextIsRefusedWhole) {
  if (FindModel(2) == nullptr || FindModel(3) == nullptr) GTEST_SKIP() << "needs basso and corvo";
  const std::string good = FormatStateFile(Sample());
  std::string flipped = good;
  // "request " is eight characters long, so offset 10 falls inside the request's own text and not
  // in the keyword.
  flipped[good.find("request ") + 10] ^= 1;
  std::string lineAdded = good;
  lineAdded.insert(good.find("request "), "request 00\n");
  const std::string cases[] = {
      "",
      good.substr(0, good.size() / 2),         // cut short
      good.substr(0, good.rfind("end ")),      // no check line
      good.substr(0, good.size() - 2) + "\n",  // check line cut
      flipped,
      lineAdded,
      "halcy lighting 2\nend 00000000\n",
      std::string("\0\0\0\0", 4),
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(ParseStateFile(text)) << text;
  }
}

// A file from a build with other models, or with requests this build no
// longer counts as lighting, loads without them.
TEST(StateFile, UnknownModelsAndRequestsAreLeftOut) {
  if (FindModel(3) == nullptr) GTEST_SKIP() << "needs corvo";
  LightingTable table = Sample();
  const Bytes query = {0x00, 0xFE, 0xFF, 0xFF, 0, 0, 47};
  // The Corvo does not count this query as lighting; a made-up effect gets it into the table and
  // so into the file.
  LightingEffect forced{.scope = LightingEffect::Scope::OneKey, .writes = 1};
  table["corvo path hidsim/corvo0:0"].Accept(query, forced);
  // Carries a valid Corvo effect, so the entry is kept and written, and only the unknown model
  // name can make the load drop it.
  table["piccolo path x"].Accept(kCorvoColour, Describe("corvo", kCorvoColour));
  std::optional<LightingTable> read = ParseStateFile(FormatStateFile(table));
  ASSERT_TRUE(read);
  EXPECT_EQ(Replayed(*read, "corvo path hidsim/corvo0:0"), std::vector<Bytes>{kCorvoColour});
  EXPECT_EQ(read->count("piccolo path x"), 0u);
}

}  // namespace
}  // namespace halcy
