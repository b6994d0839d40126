// Wall and CPU time of the two long keyboard operations against emulated
// keyboards that take a fixed time per HID call, each beside its floor
// measured in the same run: the same number of bare HID calls on a device
// with the same latency (plus, for the flash, the same pause).
//
//   halcy_device_bench flash [--latency-us 1000] [--pause-ms 2000]
//   halcy_device_bench commit [--latency-us 1000] [--repeat 20]
// Prints one line per operation.

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alto/alto_model.h"
#include "basso/basso_model.h"
#include "halcy/settings.h"
#include "hidsim.h"
#include "registry/device_registry.h"
#include "serving/request_handler.h"
#include "wire/pipe_message.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// CPU time of the whole process, over all its threads, so the emulated keyboards' own work counts
// too. Only differences between two readings are used.
double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The floor's device: takes every report and answers every fetch at once; a
// write is answered with one input report, as the Basso acknowledges.
class BareModel : public hidsim::Model {
 public:
  int SendFeatureReport(hidsim::Device&, int, std::span<const std::uint8_t> data) override {
    return static_cast<int>(data.size());
  }
  int GetFeatureReport(hidsim::Device&, int, std::span<std::uint8_t> out) override {
    std::fill(out.begin(), out.end(), 0);
    return static_cast<int>(out.size());
  }
  // One 9-byte report is queued per write, which the commit floor collects with its next read;
  // without it each of those reads would find nothing to return.
  int Write(hidsim::Device& device, int itf, std::span<const std::uint8_t> data) override {
    device.PushInput(itf, Bytes(9, 0));
    return static_cast<int>(data.size());
  }
};

// The path opened must be the one given to the interface above it. The caller closes the handle
// and then resets the bus.
hid_device* OpenBare(std::chrono::microseconds latency) {
  auto device =
      std::make_shared<hidsim::Device>(std::vector<hidsim::InterfaceInfo>{hidsim::MakeInterface(
                                           "bench/bare", 0x0001, 0x0001, 0xFF00, 0xFF00, 0)},
                                       std::make_shared<BareModel>());
  hidsim::Bus::Instance().Plug(device);
  device->SetLatency(latency);
  return hid_open_path("bench/bare");
}

// Lays out a command request: device id at byte 0, kind at 4, command at 6, arguments from 7 on.
// Without arguments it is the bare 7-byte header.
Bytes Request(std::uint32_t id, std::uint8_t command, const Bytes& args = {}) {
  Bytes bytes(7 + args.size());
  halcy::WriteLe32(bytes.data(), id);
  halcy::WriteLe16(bytes.data() + 4, halcy::Command);
  bytes[6] = command;
  std::copy(args.begin(), args.end(), bytes.begin() + 7);
  return bytes;
}

// Calls the handler directly, with no socket between, so the timings hold no transport cost. Only
// the bytes the handler reports as written are returned.
Bytes Handle(halcy::RequestHandler& handler, const Bytes& request) {
  std::uint8_t reply[halcy::kMessageAreaSize];
  std::uint32_t length = 0;
  handler.HandleClientRequest(request.data(), static_cast<std::uint32_t>(request.size()), reply,
                              length);
  return {reply, reply + length};
}

// A full 64 KiB image as sixteen-byte data records: the reader's share of the
// work is that of a real firmware file.
std::string WriteFirmwareFile() {
  // The process id keeps the files of benchmarks running side by side apart.
  const std::string path = "/tmp/halcy-bench-firmware-" + std::to_string(getpid()) + ".hex";
  std::ofstream out(path);
  // A fixed seed gives the same image in each run, so runs can be compared.
  std::mt19937 rng(1);
  char line[64];
  for (unsigned address = 0; address < 65536; address += 16) {
    // The checksum covers the length, both address bytes and the data; the record type is 0 and
    // adds nothing. Address 0x1230 starts the sum at 0x10 + 0x12 + 0x30 = 0x52.
    unsigned sum = 16 + (address >> 8) + (address & 0xFF);
    int at = std::snprintf(line, sizeof line, ":10%04X00", address);
    for (int i = 0; i < 16; ++i) {
      const unsigned byte = rng() & 0xFF;
      sum += byte;
      at += std::snprintf(line + at, sizeof line - at, "%02X", byte);
    }
    // The checksum brings the record's sum to 0 modulo 256: a sum of 0x152 gives 0x100 - 0x52 =
    // 0xAE. The last mask turns 0x100 into 0 when the low byte is already 0.
    std::snprintf(line + at, sizeof line - at, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    out << line;
  }
  out << ":00000001FF\n";
  return path;
}

// Times the bare calls first, then one firmware request through the registry and the request
// handler to an emulated Alto. Returns 0 only when the upload completed.
int Flash(std::chrono::microseconds latency, std::chrono::milliseconds pause) {
  constexpr int kTransfers = 1151;  // the header and 1150 blocks
  hidsim::Bus::Instance().Reset();

  // The floor: the pause, then two bare calls per transfer.
  hid_device* bare = OpenBare(latency);
  std::uint8_t packet[65] = {};
  const auto floorStart = Clock::now();
  std::this_thread::sleep_for(pause);
  for (int i = 0; i < kTransfers; ++i) {
    hid_send_feature_report(bare, packet, sizeof packet);
    hid_get_feature_report(bare, packet, sizeof packet);
  }
  const double floorWall = Since(floorStart);
  hid_close(bare);
  hidsim::Bus::Instance().Reset();

  auto model = std::make_shared<hidsim::AltoModel>();
  auto alto = hidsim::MakeAltoDevice(0, model);
  hidsim::Bus::Instance().Plug(alto);
  halcy::DriverSettings settings;
  // The driver waits the same pause as the floor did, so the ratio compares like with like.
  settings.altoFirmwarePause = pause;
  halcy::DeviceRegistry registry(halcy::MakeDeviceFactory(settings));
  halcy::RequestHandler handler(registry);
  registry.RescanDevices();
  // Set after the scan, so the latency applies to the calls that follow it.
  alto->SetLatency(latency);

  const std::string file = WriteFirmwareFile();
  // The path travels behind a single length byte, so it must stay within 255 characters; with a
  // five-digit process id it has 26 + 5 + 4 = 35.
  Bytes args = {static_cast<std::uint8_t>(file.size())};
  args.insert(args.end(), file.begin(), file.end());
  const auto start = Clock::now();
  const double cpuStart = CpuSeconds();
  const Bytes reply = Handle(handler, Request(halcy::kFirstDeviceId, 0xF0, args));
  const double cpu = CpuSeconds() - cpuStart;
  const double wall = Since(start);
  std::remove(file.c_str());

  // Both sides must agree: the reply is the header plus a result byte of 0, and the emulated
  // keyboard saw a complete upload. Otherwise an early stop could pass for a fast flash.
  const bool flashed = reply.size() == 8 && reply[6] == halcy::StatusResult && reply[7] == 0 &&
                       model->LastUpload().complete;
  // The floor by arithmetic, without sleep overshoot: with the defaults, 2 s of pause plus 1151 *
  // 2 * 1000 us gives 4.302 s.
  const double nominal =
      static_cast<double>(pause.count()) / 1e3 + kTransfers * 2 * latency.count() / 1e6;
  std::printf(
      "flash: wall_s=%.3f floor_s=%.3f ratio=%.4f nominal_floor_s=%.3f ratio_nominal=%.4f "
      "cpu_s=%.3f cpu_share=%.4f latency_us=%lld pause_ms=%lld flashed=%s\n",
      wall, floorWall, wall / floorWall, nominal, nominal > 0 ? wall / nominal : 0.0, cpu,
      cpu / wall, static_cast<long long>(latency.count()), static_cast<long long>(pause.count()),
      flashed ? "yes" : "no");
  return flashed ? 0 : 1;
}

// Sorts its own copy, so the caller's order stays. The list must not be empty; for an even count
// the upper middle value is taken, such as the eleventh smallest of 20.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Times the floor and the real commit in `repeat` rounds each and compares their medians, so that
// a few slow rounds do not shift the result.
int Commit(std::chrono::microseconds latency, int repeat) {
  constexpr int kReports = 25;
  hidsim::Bus::Instance().Reset();

  hid_device* bare = OpenBare(latency);
  std::uint8_t report[65] = {};
  std::uint8_t ack[9] = {};
  std::vector<double> floors;
  for (int r = 0; r < repeat; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < kReports; ++i) {
      hid_write(bare, report, sizeof report);
      // Takes the report that the write queued, so each pass costs two calls; the 100 ms is only
      // an upper limit on the wait.
      hid_read_timeout(bare, ack, sizeof ack, 100);
    }
    floors.push_back(Since(start));
  }
  hid_close(bare);
  hidsim::Bus::Instance().Reset();

  auto basso = hidsim::MakeBassoDevice(0);
  hidsim::Bus::Instance().Plug(basso);
  halcy::DeviceRegistry registry(halcy::MakeDeviceFactory({}));
  halcy::RequestHandler handler(registry);
  registry.RescanDevices();
  basso->SetLatency(latency);
  std::vector<double> walls;
  double cpu = 0;
  bool ok = true;
  for (int r = 0; r < repeat; ++r) {
    const auto start = Clock::now();
    const double cpuStart = CpuSeconds();
    const Bytes reply = Handle(handler, Request(halcy::kFirstDeviceId, 255));
    cpu += CpuSeconds() - cpuStart;
    walls.push_back(Since(start));
    // One bad reply marks the whole run as failed, though the remaining rounds still run and are
    // timed.
    ok = ok && reply.size() == 7 && reply[6] == halcy::StatusOk;
  }
  const double wall = Median(walls);
  const double floorWall = Median(floors);
  // With the default latency, 25 * 2 * 1000 us gives 0.05 s, printed as 50 ms.
  const double nominal = kReports * 2 * latency.count() / 1e6;
  // The CPU share divides the CPU time summed over the rounds by the median wall time times the
  // round count, so it is an estimate when rounds differ. A nominal floor of zero prints its ratio
  // as 0 rather than dividing by it.
  std::printf(
      "commit: wall_ms=%.2f floor_ms=%.2f ratio=%.4f nominal_floor_ms=%.2f ratio_nominal=%.4f "
      "cpu_share=%.4f repeat=%d latency_us=%lld committed=%s\n",
      wall * 1e3, floorWall * 1e3, wall / floorWall, nominal * 1e3,
      nominal > 0 ? wall / nominal : 0.0, cpu / (wall * repeat), repeat,
      static_cast<long long>(latency.count()), ok ? "yes" : "no");
  return ok ? 0 : 1;
}

}  // namespace

// Exit codes: 0 when the operation succeeded, 1 when it did not, 2 for a missing or unknown
// operation.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s flash|commit [--latency-us N] [--pause-ms N] [--repeat N]\n",
                 argv[0]);
    return 2;
  }
  const std::string what = argv[1];
  long latencyUs = 1000;
  long pauseMs = 2000;
  int repeat = 20;
  // Options are read as flag and value pairs. An unknown flag is skipped with its value, a last
  // flag without a value is ignored, and a repeated flag takes its last value.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--latency-us") latencyUs = std::atol(argv[i + 1]);
    if (flag == "--pause-ms") pauseMs = std::atol(argv[i + 1]);
    // At least one round, because the median needs a value and the CPU share divides by the count.
    if (flag == "--repeat") repeat = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::chrono::microseconds latency(latencyUs);
  if (what == "flash") return Flash(latency, std::chrono::milliseconds(pauseMs));
  if (what == "commit") return Commit(latency, repeat);
  std::fprintf(stderr, "unknown operation %s\n", what.c_str());
  return 2;
}
