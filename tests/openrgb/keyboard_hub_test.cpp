/*
 * Checks how the hub turns LED updates and mode changes into keyboard commands. SetLeds and
 * SetMode record what is wanted, and SendPending sends the difference from what the keyboard is
 * known to show. The fixture calls SendPending itself, so its tests run step by step without a
 * thread, and RefreshList has to come first because controllers are addressed by their place in
 * the list. Later tests start the hub's threads and use backends that are slow or that block, to
 * check that updates merge and that keyboards do not hold each other up.
 */
#include "keyboard_hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "fake_backend.h"

namespace halcy::openrgb {
namespace {

using testing::AltoModel;
using testing::BassoModel;
using testing::CorvoModel;
using ::testing::ElementsAre;
using testing::FakeBackend;
using ::testing::IsEmpty;
using testing::Keyboard;

constexpr Rgb kRed{0xFF, 0, 0};
constexpr Rgb kGreen{0, 0xFF, 0};
constexpr Rgb kBlue{0, 0, 0xFF};

// Collects the hub's log lines and frame reports next to the backend's record of calls.
class HubTest : public ::testing::Test {
 protected:
  HubTest()
      : hub_(
            backend_, [this](const std::string& line) { logged_.push_back(line); },
            [this](const KeyboardHub::FrameReport& report) { frames_.push_back(report); }) {}

  // Lists one keyboard and takes its first frame, which sends every key.
  void ListAndPaint(const ModelData* model, const Rgb& colour) {
    backend_.keyboards = {Keyboard(model, 0xFFFFFE00)};
    ASSERT_TRUE(hub_.RefreshList());
    // Sized to the whole keyboard, so afterwards the hub knows the colour of every key and later
    // frames hold just the changes.
    std::vector<Rgb> all(*hub_.LedCount(0), colour);
    hub_.SetLeds(0, 0, all);
    hub_.SendPending();
    // The first frame's calls and reports are dropped, so a test's own start at index 0.
    backend_.Take();
    frames_.clear();
  }

  // The hub refers to the backend and its callbacks write to the two lists, so these are declared
  // before it and outlive it.
  FakeBackend backend_;
  std::vector<std::string> logged_;
  std::vector<KeyboardHub::FrameReport> frames_;
  KeyboardHub hub_;
};

TEST_F(HubTest, NewestColourPerKeyWinsAndUnchangedKeysAreNotSent) {
  ListAndPaint(CorvoModel(), kRed);
  // Three updates arrive before the sender runs: one frame, newest colours.
  hub_.SetLeds(0, 0, std::vector<Rgb>{kGreen, kGreen});
  // The second argument is the first LED to change. After the three updates LEDs 0 and 1 are both
  // blue, and green is never sent; LED 0 is the key with code 1.
  hub_.SetLeds(0, 1, std::vector<Rgb>{kBlue});
  hub_.SetLeds(0, 0, std::vector<Rgb>{kBlue});
  hub_.SendPending();
  EXPECT_THAT(backend_.Take(), ElementsAre("Corvo key 1 0000ff", "Corvo key 2 0000ff"));
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_EQ(frames_[0].keysSent, 2u);
  // The same colours again: nothing to send.
  hub_.SetLeds(0, 0, std::vector<Rgb>{kBlue, kBlue});
  // Wanted and shown colours are equal now, so the frame has no calls.
  hub_.SendPending();
  EXPECT_THAT(backend_.Take(), IsEmpty());
}

TEST_F(HubTest, FirstFrameSendsEveryKey) {
  backend_.keyboards = {Keyboard(CorvoModel(), 1)};
  hub_.RefreshList();
  // One LED is set, yet the frame covers all 110 keys.
  hub_.SetLeds(0, 0, std::vector<Rgb>{kRed});
  hub_.SendPending();
  EXPECT_EQ(backend_.Take().size(), 110u) << "what the keyboard shows is not known at first";
}

TEST_F(HubTest, BassoFrameIsKeysThenOneCommit) {
  ListAndPaint(BassoModel(), kRed);
  // LEDs count from 0 and the Basso's codes from 1, so LEDs 4, 5 and 9 are keys 5, 6 and 10. Two
  // updates share a single commit.
  hub_.SetLeds(0, 4, std::vector<Rgb>{kGreen, kGreen});
  hub_.SetLeds(0, 9, std::vector<Rgb>{kBlue});
  hub_.SendPending();
  EXPECT_THAT(backend_.Take(), ElementsAre("Basso key 5 00ff00", "Basso key 6 00ff00",
                                           "Basso key 10 0000ff", "Basso commit"));
}

TEST_F(HubTest, BassoFirstDirectFrameClearsTheTablesFirst) {
  backend_.keyboards = {Keyboard(BassoModel(), 1)};
  hub_.RefreshList();
  hub_.SetLeds(0, 0, std::vector<Rgb>{kRed});
  hub_.SendPending();
  // All keys black (effects back to plain colour), then only the key that
  // differs from that, then the commit.
  EXPECT_THAT(backend_.Take(),
              ElementsAre("Basso all 000000", "Basso key 1 ff0000", "Basso commit"));
}

// A mode's position is not its command: on the Corvo, mode 2 is sent as effect 4 and mode 4 as
// effect 8. Glow takes no colour, so ffffff goes out although blue was given. The Basso needs a
// commit after either kind of call.
TEST_F(HubTest, ModesPerModel) {
  struct Case {
    const ModelData* model;
    std::size_t mode;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {CorvoModel(), 1, {"Corvo all 0000ff"}},
      {CorvoModel(), 2, {"Corvo effect 4 0000ff"}},
      {CorvoModel(), 4, {"Corvo effect 8 ffffff"}},
      {BassoModel(), 1, {"Basso all 0000ff", "Basso commit"}},
      {BassoModel(), 3, {"Basso effect 6 0000ff", "Basso commit"}},
  };
  for (const Case& c : cases) {
    // A new backend and hub for each case, so no mode or colour carries over from the case before.
    FakeBackend backend;
    KeyboardHub hub(backend, [](const std::string&) {});
    backend.keyboards = {Keyboard(c.model, 1)};
    hub.RefreshList();
    ASSERT_TRUE(hub.SetMode(0, c.mode, kBlue));
    hub.SendPending();
    EXPECT_EQ(backend.Take(), c.calls) << ModelText(c.model) << " mode " << c.mode;
    EXPECT_EQ(hub.Describe(0)->activeMode, static_cast<std::int32_t>(c.mode));
  }
}

TEST_F(HubTest, AltoStaticIsEveryKeyThatDiffers) {
  ListAndPaint(AltoModel(), kRed);
  hub_.SetLeds(0, 0, std::vector<Rgb>{kBlue});
  hub_.SendPending();
  backend_.Take();
  // LED 0 is blue and the other 148 are already red, so the mode change costs a single call.
  hub_.SetMode(0, 1, kRed);
  hub_.SendPending();
  // Only the key that is not red yet; the Alto has no all-keys command.
  EXPECT_THAT(backend_.Take(), ElementsAre("Alto key 0 ff0000"));
}

TEST_F(HubTest, BackToDirectAfterAnEffectResendsEveryKey) {
  ListAndPaint(CorvoModel(), kRed);
  hub_.SetMode(0, 2, kGreen);
  hub_.SendPending();
  EXPECT_THAT(backend_.Take(), ElementsAre("Corvo effect 4 00ff00"));
  // LED updates in an effect mode are kept but not sent.
  hub_.SetLeds(0, 0, std::vector<Rgb>{kBlue});
  hub_.SendPending();
  EXPECT_THAT(backend_.Take(), IsEmpty());
  // Direct has no colour of its own, hence the empty value. What the keys show after an effect is
  // not known, so all 110 are sent, including the blue that was set while the effect ran.
  hub_.SetMode(0, 0, std::nullopt);
  hub_.SendPending();
  auto calls = backend_.Take();
  ASSERT_EQ(calls.size(), 110u);
  EXPECT_EQ(calls[0], "Corvo key 1 0000ff");
  EXPECT_EQ(calls[1], "Corvo key 2 ff0000");
}

// A frame stops at the first refusal, and the keys not yet taken stay pending. Key 1 was accepted
// in the first frame and is not sent again, while key 2 leads the next two frames.
TEST_F(HubTest, RefusedKeyEndsTheFrameAndTheNextFrameTriesAgain) {
  ListAndPaint(CorvoModel(), kRed);
  backend_.refused = {"Corvo key 2 00ff00"};
  hub_.SetLeds(0, 0, std::vector<Rgb>{kGreen, kGreen, kGreen});
  hub_.SendPending();
  EXPECT_THAT(backend_.Take(), ElementsAre("Corvo key 1 00ff00", "Corvo key 2 00ff00"))
      << "key 3 is not tried after key 2 failed";
  hub_.SetLeds(0, 5, std::vector<Rgb>{kGreen});
  hub_.SendPending();
  EXPECT_THAT(backend_.Take(), ElementsAre("Corvo key 2 00ff00"));
  backend_.refused.clear();
  // Replaces the green that LED 5 never got to send, so key 6 goes straight to blue.
  hub_.SetLeds(0, 5, std::vector<Rgb>{kBlue});
  hub_.SendPending();
  EXPECT_THAT(backend_.Take(),
              ElementsAre("Corvo key 2 00ff00", "Corvo key 3 00ff00", "Corvo key 6 0000ff"));
  ASSERT_EQ(logged_.size(), 2u) << "failing once, back once";
  EXPECT_THAT(logged_[0], ::testing::HasSubstr("Corvo keyboard"));
  // Reports 0 and 1 are the refused frames, and report 2 is the one that went through.
  EXPECT_FALSE(frames_[0].ok);
  EXPECT_TRUE(frames_[2].ok);
}

TEST_F(HubTest, BassoFrameWithAFailedKeyIsNotCommitted) {
  ListAndPaint(BassoModel(), kRed);
  backend_.refused = {"Basso key 1 00ff00"};
  hub_.SetLeds(0, 0, std::vector<Rgb>{kGreen, kGreen});
  hub_.SendPending();
  // Key 2 is not tried and no commit follows, so a half-written frame does not become visible.
  EXPECT_THAT(backend_.Take(), ElementsAre("Basso key 1 00ff00"));
}

// RefreshList returns whether the list changed. A keyboard that stays keeps its mode, while the
// index of one that is gone is refused.
TEST_F(HubTest, ListChangesKeepTheStateOfKeyboardsThatStay) {
  backend_.keyboards = {Keyboard(AltoModel(), 1), Keyboard(CorvoModel(), 2)};
  ASSERT_TRUE(hub_.RefreshList());
  const auto generation = hub_.ListGeneration();
  hub_.SetMode(0, 1, kGreen);
  EXPECT_FALSE(hub_.RefreshList()) << "the same list";
  EXPECT_EQ(hub_.ListGeneration(), generation);

  backend_.keyboards = {Keyboard(AltoModel(), 1)};
  ASSERT_TRUE(hub_.RefreshList());
  EXPECT_GT(hub_.ListGeneration(), generation);
  EXPECT_EQ(hub_.ControllerCount(), 1u);
  EXPECT_EQ(hub_.Describe(0)->activeMode, 1);
  EXPECT_FALSE(hub_.Describe(1));
  EXPECT_FALSE(hub_.SetLeds(1, 0, std::vector<Rgb>{kRed}));
  EXPECT_FALSE(hub_.SetMode(0, 2, std::nullopt)) << "the Alto has two modes";
}

TEST_F(HubTest, UnreachableServiceIsAnEmptyListLoggedOnce) {
  backend_.keyboards = {Keyboard(CorvoModel(), 1)};
  hub_.RefreshList();
  backend_.reachable = false;
  // Losing the service turns one keyboard into none, which is a change; the second call finds the
  // list already empty and reports none.
  EXPECT_TRUE(hub_.RefreshList());
  EXPECT_FALSE(hub_.RefreshList());
  EXPECT_EQ(hub_.ControllerCount(), 0u);
  backend_.reachable = true;
  EXPECT_TRUE(hub_.RefreshList());
  EXPECT_EQ(hub_.ControllerCount(), 1u);
  EXPECT_EQ(logged_.size(), 2u) << "lost once, back once";
}

TEST_F(HubTest, LedsPastTheEndAreDroppedAndAFirstLedOutOfRangeRefused) {
  ListAndPaint(CorvoModel(), kRed);
  // The Corvo has LEDs 0 to 109. An update starting at 109 keeps its first colour and drops two,
  // while one starting at 110 has nothing to set and is refused.
  EXPECT_TRUE(hub_.SetLeds(0, 109, std::vector<Rgb>{kBlue, kBlue, kBlue}));
  EXPECT_FALSE(hub_.SetLeds(0, 110, std::vector<Rgb>{kBlue}));
  hub_.SendPending();
  EXPECT_THAT(backend_.Take(), ElementsAre("Corvo key 110 0000ff"));
}

// The thread: updates streamed faster than the backend takes them coalesce.
class SlowBackend : public FakeBackend {
 public:
  bool SetKeyColour(const KeyboardDescription&, std::uint8_t key, const Rgb& colour) override {
    // Sleeps before taking the lock, so Last() is not held up while a key is being sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = "key " + std::to_string(key) + " " + testing::Hex(colour);
    return true;
  }
  // Locked because the hub's thread writes the text while the test reads it.
  std::string Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

 private:
  std::mutex mutex_;
  std::string last_;
};

TEST(HubThread, StreamFasterThanTheKeyboardNeverQueues) {
  SlowBackend backend;
  std::atomic<int> frames{0};
  KeyboardHub hub(
      backend, [](const std::string&) {}, [&](const KeyboardHub::FrameReport&) { ++frames; });
  backend.keyboards = {Keyboard(CorvoModel(), 1)};
  hub.RefreshList();
  hub.Start(std::chrono::milliseconds(60000));
  // 200 updates of every key, far faster than the 110 ms a frame takes.
  for (int i = 0; i < 200; ++i) {
    // The last level is 199, or 0xC7, so key 110 at c7c7c7 marks the end of the newest update.
    const auto level = static_cast<std::uint8_t>(i);
    hub.SetLeds(0, 0, std::vector<Rgb>(110, Rgb{level, level, level}));
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  // Waits for the result instead of a fixed time, giving up after 500 rounds of 10 ms, about 5 s.
  for (int wait = 0; wait < 500 && backend.Last() != "key 110 c7c7c7"; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  hub.Stop();
  EXPECT_EQ(backend.Last(), "key 110 c7c7c7") << "the newest update reached the keyboard";
  // A queue would give about 200 frames. The sleeps between updates add up to 100 ms or more and a
  // frame takes at least 110 ms, so merging needs just a few; 20 leaves room for a slow machine.
  EXPECT_LT(frames.load(), 20) << "updates were coalesced, not queued";
}

}  // namespace
}  // namespace halcy::openrgb

namespace halcy::openrgb {
namespace {

// A lane's backend whose key calls wait until the test lets them through:
// a keyboard that does not answer.
class GatedBackend : public FakeBackend {
 public:
  // The call is counted and announced before it waits, so a test can tell that it has begun.
  // Waiting releases the mutex, which lets Open and WaitFor in meanwhile.
  bool SetKeyColour(const KeyboardDescription&, std::uint8_t, const Rgb&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++keys;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    return true;
  }
  bool Commit(const KeyboardDescription&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++commits;
    changed_.notify_all();
    return true;
  }
  void Open(bool open) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = open;
    changed_.notify_all();
  }
  // The condition is evaluated with the mutex held: it may read keys and commits, but must not
  // call a method that locks. The result is false if it does not hold within 10 s.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), done);
  }
  // The list watcher: tells of a change whenever the test says, until stopped.
  WatchEnd WatchList(const std::function<void()>& changed) override {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // Tells are counted, so one that arrives during the callback is handled on the next round
      // and not lost. An interrupt goes before any tells still waiting.
      changed_.wait(lock, [this] { return interrupted_ || tell_ > 0; });
      if (interrupted_) return WatchEnd::Interrupted;
      --tell_;
      // The callback runs unlocked; otherwise Tell and Interrupt would block until it returned.
      lock.unlock();
      changed();
      lock.lock();
    }
  }
  void Tell() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++tell_;
    changed_.notify_all();
  }
  // Ends the watcher but does not release a waiting key call; Open does that.
  void Interrupt() override {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = true;
    changed_.notify_all();
  }

  int keys = 0;
  int commits = 0;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  bool interrupted_ = false;
  int tell_ = 0;
};

// Gives the hub a factory for its lane backends and keeps plain pointers to them. The hub owns the
// backends, so the pointers are good only as long as it keeps them. The factory captures this, so
// a rig must not be copied or moved.
struct LaneRig {
  LaneRig() {
    lanes.count = 2;
    lanes.make = [this]() -> std::unique_ptr<KeyboardBackend> {
      auto backend = std::make_unique<GatedBackend>();
      made.push_back(backend.get());
      return backend;
    };
  }
  FakeBackend list;
  std::vector<GatedBackend*> made;  // lane 0, lane 1, the watcher
  HubLanes lanes;
};

TEST(HubLanes, SilentKeyboardHoldsUpNoOther) {
  LaneRig rig;
  rig.list.keyboards = {Keyboard(CorvoModel(), 1), Keyboard(BassoModel(), 2)};
  KeyboardHub hub(
      rig.list, [](const std::string&) {}, {}, rig.lanes);
  ASSERT_TRUE(hub.RefreshList());
  hub.Start(std::chrono::hours(1));
  ASSERT_EQ(rig.made.size(), 3u);
  GatedBackend& corvoLane = *rig.made[0];
  GatedBackend& bassoLane = *rig.made[1];
  // Closed before the Corvo gets its colours, or its frame could slip through.
  corvoLane.Open(false);
  hub.SetLeds(0, 0, std::vector<Rgb>(110, kRed));
  // The Basso's update is made once the Corvo's first key is known to be waiting, so the two
  // really overlap.
  ASSERT_TRUE(corvoLane.WaitFor([&] { return corvoLane.keys == 1; })) << "the Corvo's frame began";
  hub.SetLeds(1, 0, std::vector<Rgb>(117, kGreen));
  EXPECT_TRUE(bassoLane.WaitFor([&] { return bassoLane.commits == 1; }))
      << "the Basso's frame went through while the Corvo's key hung";
  EXPECT_EQ(bassoLane.keys, 117);
  // The waiting key call returns only when the gate opens, so this comes before the stop.
  corvoLane.Open(true);
  hub.Stop();
}

// The test never calls RefreshList: the first list comes from Start, the second from the watcher's
// callback.
TEST(HubLanes, ListIsAskedForWhenTheWatcherTellsAndOnlyThen) {
  LaneRig rig;
  rig.list.keyboards = {Keyboard(CorvoModel(), 1)};
  KeyboardHub hub(
      rig.list, [](const std::string&) {}, {}, rig.lanes);
  hub.Start(std::chrono::hours(1));
  // Polls for up to 1000 rounds of 2 ms, about 2 s, then says whether the count was reached.
  auto waitForCount = [&](std::size_t count) {
    for (int i = 0; i < 1000 && hub.ControllerCount() != count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return hub.ControllerCount() == count;
  };
  ASSERT_TRUE(waitForCount(1)) << "the first list, asked for at start";
  rig.list.keyboards.push_back(Keyboard(BassoModel(), 2));
  // Leaves time for an unprompted request to show itself before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(hub.ControllerCount(), 1u) << "no poll while nothing was told";
  rig.made[2]->Tell();
  EXPECT_TRUE(waitForCount(2)) << "asked for again once told";
  hub.Stop();
}

}  // namespace
}  // namespace halcy::openrgb
