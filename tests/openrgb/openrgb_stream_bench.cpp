// A client streaming LED updates at 60 per second to each keyboard, through
// halcy-openrgb's server, hub and service backend, over the service's real
// request handler and drivers over its socket, to emulated keyboards that take a fixed time
// per HID call. Per model and pattern it prints the delay from the newest
// update to the end of the frame that carried it (the service's last reply
// for it), beside the model's refresh floor: one frame of the same keys sent
// alone, measured in the same run.
//
//   openrgb_stream_bench [--latency-us 1000] [--seconds 5] [--rate 60]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keyboard_hub.h"
#include "sdk_server.h"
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
  Bench(std::chrono::microseconds latency, bool moving)
      : moving_(moving),
        started_(rig_.Start()),
        backend_(rig_.Endpoint()),
        hub_(
            backend_, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); },
            [this](const KeyboardHub::FrameReport& report) {
              std::lock_guard<std::mutex> lock(mutex_);
              frames_.push_back(report);
            }),
        server_(hub_, sink_, [](const std::string&) {}) {
    hub_.RefreshList();
    for (const auto& device : {rig_.alto, rig_.basso, rig_.corvo}) device->SetLatency(latency);
    server_.OnAccepted(1, "bench", Clock::now());
    hub_.Start(std::chrono::hours(1));
  }
  ~Bench() { hub_.Stop(); }
  bool Started() const { return started_; }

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

int main(int argc, char** argv) {
  long latencyUs = 1000;
  int seconds = 5;
  int rate = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--latency-us") == 0) latencyUs = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rate") == 0) rate = std::atoi(argv[i + 1]);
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
