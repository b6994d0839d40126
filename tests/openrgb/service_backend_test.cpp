// The service backend over the real socket of an in-process service stack.

#include "service_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "stack_rig.h"

namespace halcy::openrgb {
namespace {

TEST(ServiceBackend, ListsTheKeyboardsWithModelFirmwareAndPath) {
  testing::StackRig rig;
  ASSERT_TRUE(rig.Start());
  ServiceBackend backend(rig.Endpoint());
  auto listed = backend.ListKeyboards();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  const ModelData* models[] = {FindModelData("alto"), FindModelData("basso"),
                               FindModelData("corvo")};
  // Same order as the rig plugs them in, which is also the order of the list and of the ids
  // counting up from 0xFFFFFE00.
  const std::shared_ptr<hidsim::Device> devices[] = {rig.alto, rig.basso, rig.corvo};
  for (std::size_t i = 0; i < 3; ++i) {
    const KeyboardDescription& keyboard = (*listed)[i];
    EXPECT_EQ(keyboard.deviceId, 0xFFFFFE00 + i);
    EXPECT_EQ(keyboard.model, models[i]);
    EXPECT_THAT(keyboard.firmware, ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
    EXPECT_FALSE(keyboard.path.empty());
  }
  EXPECT_EQ((*listed)[0].path, rig.alto->Interfaces()[0].path);
  EXPECT_EQ((*listed)[0].serial, "") << "no emulated keyboard has a USB serial";
  // With no serial to go by, the identity is made of the model's name and the device path.
  EXPECT_EQ((*listed)[0].identity, "alto path " + rig.alto->Interfaces()[0].path);
  EXPECT_EQ(backend.ListKeyboards(), listed) << "the same list again";
}

TEST(ServiceBackend, RefusedCommandIsFalseAndTheConnectionStays) {
  testing::StackRig rig;
  ASSERT_TRUE(rig.Start());
  ServiceBackend backend(rig.Endpoint());
  auto listed = backend.ListKeyboards();
  ASSERT_TRUE(listed);
  const KeyboardDescription& corvo = (*listed)[2];
  EXPECT_FALSE(backend.SetKeyColour(corvo, 0, {1, 2, 3})) << "key code 0 has no key";
  // Succeeds on the same backend right after a refusal, which shows that a refused command does
  // not cost the connection.
  EXPECT_TRUE(backend.SetKeyColour(corvo, 1, {1, 2, 3}));
  EXPECT_TRUE(backend.SetAllKeys(corvo, {4, 5, 6}));
  EXPECT_TRUE(backend.SetEffect(corvo, {8, false, {}}, {}, 0));
  EXPECT_TRUE(backend.Commit((*listed)[1]));
  EXPECT_FALSE(backend.SetAllKeys((*listed)[0], {})) << "the Alto has no all-keys colour";
}

TEST(ServiceBackend, NoServiceFailsAtOnceAndIsFoundWhenItComes) {
  // The rig is built but not started, so nothing listens at its endpoint yet.
  testing::StackRig rig;
  ServiceBackend backend(rig.Endpoint());
  EXPECT_FALSE(backend.ListKeyboards());
  // Filled in by hand, since no list can be fetched. The id is the one the Corvo has as third
  // keyboard.
  KeyboardDescription corvo;
  corvo.deviceId = 0xFFFFFE02;
  corvo.model = FindModelData("corvo");
  const auto start = std::chrono::steady_clock::now();
  // A hundred failures within one second leave less than 10 ms for each.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(backend.SetKeyColour(corvo, 1, {}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1))
      << "a frame's keys do not each wait for a connect";
  ASSERT_TRUE(rig.Start());
  std::optional<std::vector<KeyboardDescription>> listed;
  // The first calls after the start may still fail. Forty tries 50 ms apart give the backend about
  // two seconds to connect.
  for (int i = 0; i < 40 && !listed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    listed = backend.ListKeyboards();
  }
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 3u);
}

}  // namespace
}  // namespace halcy::openrgb
