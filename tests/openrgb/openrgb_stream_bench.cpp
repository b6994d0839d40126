// A client streaming LED updates at 60 per second to each keyboard, through
// halcy-openrgb's server, hub and service backend, over the service's real
// request handler and drivers over its socket, to emulated keyboards that take a fixed time
// per HID call. Per model and pattern it prints the delay from the newest
// update to the end of the frame that carried it (the service's last reply
// for it), beside the model's refresh floor: one frame of the same keys sent
// alone, measured in the same run.
//
// With --together it drives the program's way (a lane and a connection per
// keyboard) and sets each keyboard streaming alone beside all three streaming
// at once, then with the Alto silent; --throughput gives keys per second
// through the bridge with instant keyboards against the service's own rate.
//
//   openrgb_stream_bench [--latency-us 1000] [--seconds 5] [--rate 60] [--together 1]
//                        [--throughput 1]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halcy/client.h"
#include "keyboard_hub.h"
#include "sdk_server.h"
#include "service_backend.h"
#include "stack_rig.h"

namespace {

using namespace halcy::openrgb;
using Clock = std::chrono::steady_clock;

class NullSink : public PacketSink {
 public:
  bool Send(ClientId, std::span<const std::uint8_t>) override { return true; }
  void Close(ClientId) override {}
};

double Ms(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

Bytes UpdateLeds(const std::vector<Rgb>& colours) {
  BlockWriter out;
  out.U32(static_cast<std::uint32_t>(6 + 4 * colours.size()));
  out.U16(static_cast<std::uint16_t>(colours.size()));
  for (const Rgb& colour : colours) out.Colour(colour);
  return out.bytes();
}

class Bench {
 public:
  // `lanes`: as the program drives them, a lane and a connection each.
  Bench(std::chrono::microseconds latency, bool moving, bool lanes = false)
      : moving_(moving),
        started_(rig_.Start()),
        backend_(rig_.Endpoint()),
        hub_(
            backend_, [](const std::string&) {},
            [this](const KeyboardHub::FrameReport& report) {
              std::lock_guard<std::mutex> lock(mutex_);
              frames_.push_back(report);
            },
            lanes ? HubLanes{[this] { return std::make_unique<ServiceBackend>(rig_.Endpoint()); },
                             3}
                  : HubLanes{}),
        server_(hub_, sink_, [](const std::string&) {}) {
    hub_.RefreshList();
    for (const auto& device : {rig_.alto, rig_.basso, rig_.corvo}) device->SetLatency(latency);
    server_.OnAccepted(1, "bench", Clock::now());
    hub_.Start(std::chrono::hours(1));
  }
  ~Bench() { hub_.Stop(); }
  bool Started() const { return started_; }
  halcy::openrgb::testing::StackRig& Rig() { return rig_; }

  // Sends one update and waits for its frame; the frame's duration.
  double OneFrame(std::uint32_t index, std::vector<Rgb>& colours, std::size_t changed, int step) {
    Change(colours, changed, step);
    const std::size_t before = FrameCount();
    Send(index, colours);
    while (FrameCount() == before) std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::lock_guard<std::mutex> lock(mutex_);
    return Ms(frames_.back().duration);
  }

  struct Result {
    double floor = 0, p50 = 0, p95 = 0, max = 0;
    std::size_t updates = 0, frames = 0;
  };

  // Every keyboard of `indexes` streamed at once; a result per keyboard.
  std::vector<Result> RunAll(const std::vector<std::uint32_t>& indexes, std::size_t changed,
                             int seconds, int rate) {
    std::vector<std::vector<Rgb>> colours;
    for (std::uint32_t index : indexes) {
      colours.emplace_back(hub_.Describe(index)->leds.size());
      OneFrame(index, colours.back(), colours.back().size(), 0);
    }
    const std::size_t first = FrameCount();
    const auto period = std::chrono::nanoseconds(1000000000 / rate);
    Clock::time_point next = Clock::now();
    for (int i = 0; i < seconds * rate; ++i) {
      for (std::size_t k = 0; k < indexes.size(); ++k) {
        Change(colours[k], std::min(changed, colours[k].size()), 100 + i);
        Send(indexes[k], colours[k]);
      }
      next += period;
      std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<Result> results;
    for (std::uint32_t index : indexes) {
      const std::uint32_t id = 0xFFFFFE00 + index;
      std::vector<double> delays;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = first; i < frames_.size(); ++i) {
          if (frames_[i].deviceId == id) delays.push_back(Ms(frames_[i].delay));
        }
      }
      Result result;
      result.updates = static_cast<std::size_t>(seconds * rate);
      result.frames = delays.size();
      result.p50 = Percentile(delays, 0.5);
      result.p95 = Percentile(delays, 0.95);
      result.max = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
      results.push_back(result);
    }
    return results;
  }

  // Keys per second the keyboards were sent while every key of all three
  // changed as fast as the bridge took them.
  double KeysPerSecond(double seconds) {
    std::vector<std::vector<Rgb>> colours;
    for (std::uint32_t index = 0; index < 3; ++index) {
      colours.emplace_back(hub_.Describe(index)->leds.size());
    }
    const std::size_t first = FrameCount();
    const Clock::time_point start = Clock::now();
    for (int step = 1; Clock::now() - start < std::chrono::duration<double>(seconds); ++step) {
      for (std::uint32_t index = 0; index < 3; ++index) {
        Change(colours[index], colours[index].size(), step);
        Send(index, colours[index]);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t keys = 0;
    for (std::size_t i = first; i < frames_.size(); ++i) keys += frames_[i].keysSent;
    return static_cast<double>(keys) / elapsed;
  }

  Result Run(std::uint32_t index, std::size_t changed, int seconds, int rate) {
    std::vector<Rgb> colours(hub_.Describe(index)->leds.size());
    changed = std::min(changed, colours.size());
    OneFrame(index, colours, colours.size(), 0);  // the keyboard now shows what is known
    std::vector<double> floors;
    for (int i = 1; i <= 5; ++i) floors.push_back(OneFrame(index, colours, changed, i));
    Result result;
    result.floor = Percentile(floors, 0.5);

    const std::size_t first = FrameCount();
    const auto period = std::chrono::nanoseconds(1000000000 / rate);
    Clock::time_point next = Clock::now();
    for (int i = 0; i < seconds * rate; ++i) {
      Change(colours, changed, 100 + i);
      Send(index, colours);
      ++result.updates;
      next += period;
      std::this_thread::sleep_until(next);
    }
    // The last update's frame.
    const auto settle = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < settle && !Idle())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<double> delays;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (std::size_t i = first; i < frames_.size(); ++i) delays.push_back(Ms(frames_[i].delay));
    }
    result.frames = delays.size();
    result.p50 = Percentile(delays, 0.5);
    result.p95 = Percentile(delays, 0.95);
    result.max = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
    return result;
  }

 private:
  // `changed` keys take a new colour: the first ones, or (moving) from a
  // place that moves on with every step.
  void Change(std::vector<Rgb>& colours, std::size_t changed, int step) const {
    const std::size_t start = moving_ ? static_cast<std::size_t>(step) * 7 : 0;
    for (std::size_t i = 0; i < changed; ++i) {
      Rgb& colour = colours[(start + i) % colours.size()];
      colour = {static_cast<std::uint8_t>(step), static_cast<std::uint8_t>(colour.g + 1),
                static_cast<std::uint8_t>(i)};
    }
  }
  void Send(std::uint32_t index, const std::vector<Rgb>& colours) {
    lastSent_ = Clock::now();
    server_.OnData(1, EncodePacket(index, kUpdateLeds, UpdateLeds(colours)), Clock::now());
  }
  std::size_t FrameCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }
  // The newest update has reached the keyboard.
  bool Idle() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !frames_.empty() && frames_.back().newestUpdate >= lastSent_;
  }

  bool moving_;
  halcy::openrgb::testing::StackRig rig_;
  bool started_;
  ServiceBackend backend_;
  std::mutex mutex_;
  std::vector<KeyboardHub::FrameReport> frames_;
  KeyboardHub hub_;
  NullSink sink_;
  SdkServer server_;
  Clock::time_point lastSent_{};
};

}  // namespace

// Key-colour requests a second straight through one connection to the
// service, one after the other: the service's own rate for the bridge's kind
// of request.
double ServiceRequestsPerSecond(double seconds) {
  halcy::openrgb::testing::StackRig rig;
  if (!rig.Start()) return 0;
  halcy::client::Client client;
  if (!client.Connect(rig.Endpoint())) return 0;
  auto listed = client.ListKeyboards();
  if (!listed || listed.value.size() < 3) return 0;
  const halcy::client::Keyboard corvo = listed.value[2];
  std::size_t done = 0;
  const Clock::time_point start = Clock::now();
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    const auto key = static_cast<std::uint8_t>(1 + done % 100);
    if (client.SetKeyColour(corvo, key, {static_cast<std::uint8_t>(done), 1, 2})) ++done;
  }
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

int RunTogether(long latencyUs, int seconds, int rate) {
  const char* models[] = {"Alto", "Basso", "Corvo"};
  std::printf("a lane per keyboard; %d updates/s for %d s, %ld us per HID call\n", rate, seconds,
              latencyUs);
  std::printf("%-6s %-6s %14s %14s %16s %10s %16s %10s\n", "model", "keys", "alone p95 (ms)",
              "three p95 (ms)", "three / alone", "max (ms)", "Alto silent p95", "/ alone");
  for (const auto& [name, changed] :
       {std::pair<const char*, std::size_t>{"8", 8}, std::pair<const char*, std::size_t>{"all", 1000}}) {
    std::vector<Bench::Result> alone;
    for (std::uint32_t index = 0; index < 3; ++index) {
      Bench bench{std::chrono::microseconds(latencyUs), false, true};
      if (!bench.Started()) return 1;
      alone.push_back(bench.RunAll({index}, changed, seconds, rate)[0]);
    }
    std::vector<Bench::Result> three;
    {
      Bench bench{std::chrono::microseconds(latencyUs), false, true};
      three = bench.RunAll({0, 1, 2}, changed, seconds, rate);
    }
    std::vector<Bench::Result> silent;
    {
      Bench bench{std::chrono::microseconds(latencyUs), false, true};
      // The Alto takes far past the service's bound for every call: it fails
      // each frame at its first key.
      silent = bench.RunAll({1, 2}, changed, 1, rate);
      bench.Rig().alto->SetLatency(std::chrono::seconds(3));
      silent = bench.RunAll({0, 1, 2}, changed, seconds, rate);
      bench.Rig().alto->SetLatency(std::chrono::microseconds(0));
    }
    for (std::size_t i = 0; i < 3; ++i) {
      char silentText[32] = "-", silentRatio[16] = "-";
      if (i > 0) {
        std::snprintf(silentText, sizeof silentText, "%.1f", silent[i].p95);
        std::snprintf(silentRatio, sizeof silentRatio, "%.2f", silent[i].p95 / alone[i].p95);
      }
      std::printf("%-6s %-6s %14.1f %14.1f %16.2f %10.1f %16s %10s\n", models[i], name,
                  alone[i].p95, three[i].p95, three[i].p95 / alone[i].p95, three[i].max, silentText,
                  silentRatio);
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  long latencyUs = 1000;
  int seconds = 5;
  int rate = 60;
  bool together = false, throughput = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--latency-us") == 0) latencyUs = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rate") == 0) rate = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--together") == 0) together = std::atoi(argv[i + 1]) != 0;
    if (std::strcmp(argv[i], "--throughput") == 0) throughput = std::atoi(argv[i + 1]) != 0;
  }
  if (together) return RunTogether(latencyUs, seconds, rate);
  if (throughput) {
    Bench bench{std::chrono::microseconds(0), false, true};
    if (!bench.Started()) return 1;
    const double bridge = bench.KeysPerSecond(seconds);
    const double service = ServiceRequestsPerSecond(seconds);
    std::printf("instant keyboards: %.0f keys/s through the bridge (three lanes), %.0f key "
                "requests/s straight to the service on one connection, ratio %.2f\n",
                bridge, service, service > 0 ? bridge / service : 0.0);
    return 0;
  }
  std::printf("stream of %d updates/s for %d s per case, %ld us per HID call\n", rate, seconds,
              latencyUs);
  std::printf("%-6s %-11s %12s %10s %10s %10s %8s %7s %12s\n", "model", "keys/update", "floor (ms)",
              "p50 (ms)", "p95 (ms)", "max (ms)", "updates", "frames", "p95 / floor");
  const char* models[] = {"Alto", "Basso", "Corvo"};
  for (std::uint32_t index = 0; index < 3; ++index) {
    const struct {
      const char* name;
      std::size_t changed;
      bool moving;
    } patterns[] = {{"8 same", 8, false}, {"8 moving", 8, true}, {"all", 1000, false}};
    for (const auto& pattern : patterns) {
      Bench bench{std::chrono::microseconds(latencyUs), pattern.moving};
      if (!bench.Started()) {
        std::fprintf(stderr, "the service's socket could not be made\n");
        return 1;
      }
      const Bench::Result r = bench.Run(index, pattern.changed, seconds, rate);
      const std::string keys = pattern.name;
      std::printf("%-6s %-11s %12.1f %10.1f %10.1f %10.1f %8zu %7zu %12.2f\n", models[index],
                  keys.c_str(), r.floor, r.p50, r.p95, r.max, r.updates, r.frames,
                  r.floor > 0 ? r.p95 / r.floor : 0.0);
    }
  }
  return 0;
}
