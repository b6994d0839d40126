/*
 * Checks how lighting profiles are turned into text and kept as files. One test encodes entries,
 * compares the exact text and parses it back; another maps profile names to file names and back.
 * The last runs a store through save, list, load and delete in a temporary directory, where each
 * step relies on the files left by the one before.
 */
#include "profile_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace halcy::openrgb {
namespace {

using ::testing::ElementsAre;

class ProfileDir : public ::testing::Test {
 protected:
  ProfileDir() {
    root_ = std::filesystem::temp_directory_path() /
            ("halcy-profiles-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(root_);
    // Left uncreated, so the first Save has to make it.
    dir_ = root_ / "profiles";
  }
  ~ProfileDir() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_, dir_;
};

TEST(ProfileText, RoundTripsAndRefusesWhatIsNotOne) {
  ModeFields effect;
  effect.speed = 3;
  effect.brightness = 80;
  effect.direction = 1;
  effect.colours = {{1, 2, 3}, {4, 5, 6}};
  const std::vector<ProfileEntry> entries = {
      {"corvo serial HC 7", 2, {ModeFields{}, effect}, {{0xFF, 0, 0}, {0, 0x10, 0xAB}}},
      {"alto path hidsim/alto/0", 0, {}, {}},
  };
  const std::string text = EncodeProfile(entries);
  // Spaces separate fields, so those inside a keyboard's name become %20. An empty colour list is
  // written as "-", and each channel takes two lowercase hex digits: {0, 0x10, 0xAB} gives 0010ab.
  EXPECT_EQ(text,
            "halcy-openrgb profile 1\n"
            "keyboard corvo%20serial%20HC%207 2 ff0000,0010ab\n"
            "mode 0 0 0 -\n"
            "mode 3 80 1 010203,040506\n"
            "keyboard alto%20path%20hidsim%2Falto%2F0 0 -\n");
  EXPECT_EQ(ParseProfile(text), entries);
  // In turn: no header, another version, a mode before its keyboard, a four-digit colour, a number
  // that isn't one, and an escape cut short.
  for (const char* bad :
       {"", "halcy-openrgb profile 2\n", "halcy-openrgb profile 1\nmode 0 0 0 -\n",
        "halcy-openrgb profile 1\nkeyboard a 1 ff00\n", "halcy-openrgb profile 1\nkeyboard a x -\n",
        "halcy-openrgb profile 1\nkeyboard a%2 1 -\n"}) {
    EXPECT_FALSE(ParseProfile(bad)) << bad;
  }
}

TEST(ProfileFiles, NamesStayInsideTheDirectory) {
  const std::pair<const char*, const char*> cases[] = {
      {"Evening", "Evening.profile"},
      {"../../etc/passwd", "%2E%2E%2F%2E%2E%2Fetc%2Fpasswd.profile"},
      {".hidden", "%2Ehidden.profile"},
      {"a\\b:c", "a%5Cb%3Ac.profile"},
      {"Game mode", "Game mode.profile"},
  };
  for (const auto& [name, file] : cases) {
    EXPECT_EQ(ProfileStore::FileNameOf(name), file) << name;
    EXPECT_EQ(ProfileStore::NameOfFile(file), name) << file;
  }
  EXPECT_FALSE(ProfileStore::NameOfFile("notes.txt"));
  EXPECT_FALSE(ProfileStore::NameOfFile(".saving-Evening.profile"));
  // %65 decodes to "e", which the encoder leaves plain; accepting it would give one name two
  // files.
  EXPECT_FALSE(ProfileStore::NameOfFile("%65vening.profile")) << "not as we spell it";
}

TEST_F(ProfileDir, SaveListLoadDelete) {
  ProfileStore store(dir_);
  EXPECT_TRUE(store.List().empty()) << "no directory yet";
  std::string error;
  ASSERT_TRUE(store.Save("Evening", "one", error)) << error;
  ASSERT_TRUE(store.Save("../up", "two", error)) << error;
  ASSERT_TRUE(store.Save("Evening", "three", error)) << "replaced";
  std::ofstream(dir_ / "stray.txt") << "x";
  // The order counts: "." sorts before "E". The name saved twice is listed once, and the stray
  // file is left out.
  EXPECT_THAT(store.List(), ElementsAre("../up", "Evening"));
  EXPECT_EQ(store.Load("Evening"), "three");
  EXPECT_EQ(store.Load("../up"), "two");
  // This is where "../up" would land if joined to the directory unescaped.
  EXPECT_FALSE(std::filesystem::exists(root_ / "up.profile"));
  EXPECT_FALSE(store.Save("", "x", error));
  EXPECT_FALSE(store.Save(std::string(kMaxProfileName + 1, 'n'), "x", error));
  EXPECT_TRUE(store.Delete("Evening"));
  EXPECT_FALSE(store.Load("Evening"));
  EXPECT_THAT(store.List(), ElementsAre("../up"));
}

}  // namespace
}  // namespace halcy::openrgb
