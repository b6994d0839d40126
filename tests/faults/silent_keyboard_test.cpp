// Three keyboards, and the Basso stops answering: the listing and the other
// keyboards keep their usual latency, the Basso's command fails within its
// bound, and a stop is not held up by it. Latencies are measured here and
// held only against generous bounds.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "faults/fault_rig.h"

namespace halcy::faults {
namespace {

constexpr milliseconds kBassoBound{800};
// Far above the microseconds an emulated keyboard takes.
constexpr milliseconds kUsual{250};

class SilentBassoTest : public ::testing::Test {
 protected:
  static DriverSettings Settings(std::shared_ptr<const std::atomic<bool>> stopping) {
    DriverSettings settings = ShortBounds();
    settings.bassoAckTimeout = kBassoBound;
    settings.stopping = std::move(stopping);
    return settings;
  }

  void SetUp() override {
    alto_ = rig_.Plug(hidsim::MakeAltoDevice(0));
    basso_ = rig_.Plug(hidsim::MakeBassoDevice(0));
    corvo_ = rig_.Plug(hidsim::MakeCorvoDevice(0));
    rig_.registry.RescanDevices();
    ASSERT_EQ(rig_.registry.SnapshotDevices().size(), 3u);
    altoId_ = rig_.IdOf(settings::kProductIdAlto1);
    bassoId_ = rig_.IdOf(settings::kProductIdBasso);
    corvoId_ = rig_.IdOf(settings::kProductIdCorvo);
  }

  // Lists and drives the Alto and the Corvo until `busy` is ready; the
  // slowest of each, and how many rounds ran.
  struct Latencies {
    milliseconds list{0};
    milliseconds alto{0};
    milliseconds corvo{0};
    int rounds = 0;
  };
  template <class T>
  Latencies OthersWhile(std::future<T>& busy) {
    Latencies worst;
    do {
      auto start = Clock::now();
      const Bytes list = rig_.Send(0, Command, kCommandDeviceInfoList);
      worst.list = std::max(worst.list, Since(start));
      EXPECT_FALSE(list.empty());
      start = Clock::now();
      EXPECT_EQ(KeyboardRig::StatusOf(rig_.Send(corvoId_, Command, 2, {1, 2, 3})), StatusOk);
      worst.corvo = std::max(worst.corvo, Since(start));
      start = Clock::now();
      EXPECT_EQ(KeyboardRig::StatusOf(rig_.Send(altoId_, Command, 41)), StatusData);
      worst.alto = std::max(worst.alto, Since(start));
      ++worst.rounds;
    } while (busy.wait_for(milliseconds(5)) != std::future_status::ready);
    return worst;
  }

  std::future<std::pair<int, milliseconds>> BassoCommand() {
    return std::async(std::launch::async, [this] {
      const auto start = Clock::now();
      const int status = KeyboardRig::StatusOf(rig_.Send(bassoId_, Command, 17));
      return std::make_pair(status, Since(start));
    });
  }

  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  KeyboardRig rig_{Settings(stopping_)};
  std::shared_ptr<hidsim::Device> alto_, basso_, corvo_;
  std::uint32_t altoId_ = 0, bassoId_ = 0, corvoId_ = 0;
};

TEST_F(SilentBassoTest, OthersKeepTheirLatencyAndTheBassoFailsWithinItsBound) {
  ASSERT_EQ(KeyboardRig::StatusOf(rig_.Send(bassoId_, Command, 17)), StatusOk);
  basso_->ModelAs<hidsim::BassoModel>().SetSilent(true);

  auto basso = BassoCommand();
  const Latencies others = OthersWhile(basso);
  const auto [status, took] = basso.get();
  EXPECT_EQ(status, StatusFailed);
  EXPECT_GE(took, kBassoBound);
  EXPECT_LT(took, kBassoBound + milliseconds(1000));
  EXPECT_GT(others.rounds, 1);
  EXPECT_LT(others.list, kUsual);
  EXPECT_LT(others.alto, kUsual);
  EXPECT_LT(others.corvo, kUsual);

  // Answering again, it works at once.
  basso_->ModelAs<hidsim::BassoModel>().SetSilent(false);
  EXPECT_EQ(KeyboardRig::StatusOf(rig_.Send(bassoId_, Command, 17)), StatusOk);
}

TEST_F(SilentBassoTest, ASilentBassoPluggedInHoldsNoOneWhileItsOpenFails) {
  auto second = hidsim::MakeBassoDevice(1);
  second->ModelAs<hidsim::BassoModel>().SetSilent(true);
  rig_.Plug(second);

  auto scan = std::async(std::launch::async, [this] {
    const auto start = Clock::now();
    rig_.registry.RescanDevices();
    return Since(start);
  });
  const Latencies others = OthersWhile(scan);
  // Its Open waited out two reports (the information query and the profile).
  const milliseconds took = scan.get();
  EXPECT_GE(took, 2 * kBassoBound);
  EXPECT_LT(took, 2 * kBassoBound + milliseconds(1500));
  EXPECT_GT(others.rounds, 1);
  EXPECT_LT(others.list, kUsual);
  EXPECT_LT(others.alto, kUsual);
  EXPECT_LT(others.corvo, kUsual);
  EXPECT_EQ(rig_.registry.SnapshotDevices().size(), 3u);

  // Once it answers, the next scan lists it.
  second->ModelAs<hidsim::BassoModel>().SetSilent(false);
  rig_.registry.RescanDevices();
  EXPECT_EQ(rig_.registry.SnapshotDevices().size(), 4u);
}

TEST_F(SilentBassoTest, AStopEndsTheWaitOnTheSilentBasso) {
  basso_->ModelAs<hidsim::BassoModel>().SetSilent(true);
  auto basso = BassoCommand();
  std::this_thread::sleep_for(milliseconds(100));
  const auto stop = Clock::now();
  *stopping_ = true;
  EXPECT_EQ(basso.get().first, StatusFailed);
  // The wait is cut into slices of 100 ms, well inside the bound.
  EXPECT_LT(Since(stop), kBassoBound / 2);
}

}  // namespace
}  // namespace halcy::faults
