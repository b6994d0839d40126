// What serving keyboards side by side buys, through the real socket to a
// pipe server in this process, with the production drivers over emulated
// keyboards that take a fixed time per HID call:
//
//   halcy_parallel_bench flash [--latency-us 1000] [--pause-ms 2000]
//     p50/p99 of the service version request and of Corvo key colours sent by
//     two other clients while a third flashes the Alto, beside the same two
//     clients for as long again with no flash.
//   halcy_parallel_bench parallel [--latency-us 1000] [--seconds 3]
//     requests/s of four clients on the three keyboards (two on the Corvo;
//     Alto command 41, Basso command 9, Corvo command 1, each on the wire)
//     against the floor: the sum of each keyboard's one-at-a-time rate, each
//     measured alone just before.
// Prints one line per figure.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "bench_socket.h"
#include "corvo/corvo_model.h"
#include "devices/driver_settings.h"
#include "halcy/settings.h"
#include "hidsim.h"
#include "models/model_list.h"
#include "registry/device_registry.h"
#include "serving/pipe_server.h"
#include "serving/request_handler.h"
#include "wire/wire_format.h"

namespace {

using Clock = std::chrono::steady_clock;
using halcy::bench::Bytes;
using halcy::bench::RoundTrip;

// Measures request round trips against a complete service running in this process. main picks
// Flash or Parallel, and each builds a Rig, which plugs in the simulated keyboards, scans them and
// starts the server thread. Client threads then call Time, which opens a connection of its own and
// samples until a shared atomic flag is cleared. A second shared flag, ok, is cleared by any bad
// reply and decides the exit code, in Flash together with the outcome of the flash. Results are
// read only after the threads are joined.
Bytes Request(std::uint32_t id, std::uint8_t command, const Bytes& args = {}) {
  Bytes bytes(7 + args.size());
  // Header layout: id in bytes 0 to 3 and kind in 4 to 5, both little-endian, command in byte 6,
  // arguments from byte 7. Request(rig.corvo, 1, {1, 1, 2, 3}) is therefore 11 bytes long.
  halcy::WriteLe32(bytes.data(), id);
  halcy::WriteLe16(bytes.data() + 4, halcy::Command);
  bytes[6] = command;
  std::copy(args.begin(), args.end(), bytes.begin() + 7);
  return bytes;
}

// The benchmark cannot go on without the service.
int ConnectOrExit(const std::string& path) {
  const int fd = halcy::bench::Connect(path);
  if (fd < 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// Takes the samples by value because it sorts them. An empty set gives 0, which the ratios printed
// by Flash test for before dividing.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // The rank is rounded down: with 10 samples, p = 0.5 gives 4.5 and picks index 4, and p = 0.99
  // gives 8.91 and picks index 8, not the largest.
  const std::size_t at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[at];
}

// A full 64 KiB image as sixteen-byte data records.
std::string WriteFirmwareFile(const std::string& path) {
  std::ofstream out(path);
  std::mt19937 rng(1);
  char line[64];
  for (unsigned address = 0; address < 65536; address += 16) {
    // The checksum covers the length byte, both address bytes, the zero record type and the data.
    // Address 0x0120 starts it at 0x10 + 0x01 + 0x20 = 0x31.
    unsigned sum = 16 + (address >> 8) + (address & 0xFF);
    int at = std::snprintf(line, sizeof line, ":10%04X00", address);
    for (int i = 0; i < 16; ++i) {
      const unsigned byte = rng() & 0xFF;
      sum += byte;
      at += std::snprintf(line + at, sizeof line - at, "%02X", byte);
    }
    // The last byte brings the record's sum to 0 modulo 256: a sum of 0x131 gives 0xCF. The outer
    // mask turns 0x100 into 0x00 when the low byte of the sum is already zero.
    std::snprintf(line + at, sizeof line - at, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    out << line;
  }
  out << ":00000001FF\n";
  return path;
}

// The whole service but the program around it: registry, handler and pipe
// server, over an Alto, a Basso and a Corvo.
class Rig {
 public:
  Rig(std::chrono::microseconds latency, std::chrono::milliseconds pause)
      : registry_(halcy::MakeDeviceFactory(Settings(pause))),
        handler_(registry_),
        dir_(MakeDir()),
        server_(handler_, dir_ + "/halcy_pipe", halcy::PipeServerOptions{.group = ""}) {
    hidsim::Bus::Instance().Reset();
    for (const auto& device :
         {hidsim::MakeAltoDevice(0), hidsim::MakeBassoDevice(0), hidsim::MakeCorvoDevice(0)}) {
      hidsim::Bus::Instance().Plug(device);
      devices_.push_back(device);
    }
    registry_.RescanDevices();
    // Set after the scan, so the delay is not yet in force while the registry first finds the
    // keyboards.
    for (const auto& device : devices_) device->SetLatency(latency);
    for (const halcy::DeviceSummary& summary : registry_.SnapshotDevices()) {
      if (summary.productId == halcy::settings::kProductIdAlto1) alto = summary.deviceId;
      if (summary.productId == halcy::settings::kProductIdBasso) basso = summary.deviceId;
      if (summary.productId == halcy::settings::kProductIdCorvo) corvo = summary.deviceId;
    }
    // Callers connect as soon as the constructor returns, so listening has to succeed here, before
    // the serving thread starts.
    if (!server_.Listen()) {
      std::fprintf(stderr, "listen: %s\n", server_.LastError().c_str());
      std::exit(1);
    }
    thread_ = std::thread([this] { server_.RunPipeServer(); });
  }
  ~Rig() {
    // Stop comes before join, which waits for RunPipeServer to return. The firmware file is
    // removed before the directory because rmdir takes only an empty one; after Parallel there is
    // no such file and the failed remove is ignored.
    server_.Stop();
    thread_.join();
    std::remove((dir_ + "/firmware.hex").c_str());
    rmdir(dir_.c_str());
  }

  std::string Socket() const { return dir_ + "/halcy_pipe"; }
  std::string Dir() const { return dir_; }

  std::uint32_t alto = 0, basso = 0, corvo = 0;

 private:
  static halcy::DriverSettings Settings(std::chrono::milliseconds pause) {
    halcy::DriverSettings settings;
    settings.altoFirmwarePause = pause;
    return settings;
  }
  static std::string MakeDir() {
    char pattern[] = "/tmp/halcy-pbench-XXXXXX";
    return mkdtemp(pattern);
  }

  // Declaration order matters: the handler is built on the registry, and the server on the handler
  // and the directory, so each must be initialised before its user and destroyed after it.
  halcy::DeviceRegistry registry_;
  halcy::RequestHandler handler_;
  std::string dir_;
  halcy::PipeServer server_;
  std::vector<std::shared_ptr<hidsim::Device>> devices_;
  std::thread thread_;
};

// Round trips of one request on its own connection while `going` holds, or
// `count` of them; microseconds each.
std::vector<double> Time(const std::string& socket, const Bytes& request, std::uint8_t status,
                         const std::atomic<bool>* going, int count, std::atomic<bool>& ok) {
  const int fd = ConnectOrExit(socket);
  std::vector<double> samples;
  Bytes reply;
  // A null flag selects the fixed count. The callers here all pass a flag and a count of 0, so the
  // flag alone ends the loop, after the round trip in progress.
  while (going ? going->load() : static_cast<int>(samples.size()) < count) {
    const auto start = Clock::now();
    // ok is only ever cleared here, so the threads can share it and one wrong status fails the
    // whole run.
    if (!RoundTrip(fd, request, reply) || reply.size() < 7 || reply[6] != status) ok = false;
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  close(fd);
  return samples;
}

int Flash(std::chrono::microseconds latency, std::chrono::milliseconds pause) {
  Rig rig(latency, pause);
  const Bytes version = Request(0, 15);
  const Bytes corvoKey = Request(rig.corvo, 1, {1, 1, 2, 3});
  std::atomic<bool> ok{true};

  const std::string file = WriteFirmwareFile(rig.Dir() + "/firmware.hex");
  // The path is sent with a one-byte length in front, so it must stay below 256 bytes; the path
  // built here has 37.
  Bytes args = {static_cast<std::uint8_t>(file.size())};
  args.insert(args.end(), file.begin(), file.end());
  std::atomic<bool> flashing{true};
  std::vector<double> busyVersion, busyCorvo;
  bool flashed = false;
  double flashSeconds = 0;
  std::thread flasher([&] {
    const int fd = ConnectOrExit(rig.Socket());
    Bytes reply;
    const auto start = Clock::now();
    flashed = RoundTrip(fd, Request(rig.alto, 0xF0, args), reply) && reply.size() == 8 &&
              reply[6] == halcy::StatusResult && reply[7] == halcy::FirmwareFlashed;
    flashSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Cleared once the round trip is over, whether or not the flash succeeded, so both samplers
    // stop either way.
    flashing = false;
    close(fd);
  });
  // The others start once the flash has surely begun.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::thread a(
      [&] { busyVersion = Time(rig.Socket(), version, halcy::StatusResult, &flashing, 0, ok); });
  std::thread b(
      [&] { busyCorvo = Time(rig.Socket(), corvoKey, halcy::StatusOk, &flashing, 0, ok); });
  flasher.join();
  a.join();
  b.join();

  // Without a flash: the same two clients for as long as the flash took.
  std::vector<double> freeVersion, freeCorvo;
  {
    // The threads hold references to going, so both are joined before it goes out of scope.
    std::atomic<bool> going{true};
    std::thread x(
        [&] { freeVersion = Time(rig.Socket(), version, halcy::StatusResult, &going, 0, ok); });
    std::thread y(
        [&] { freeCorvo = Time(rig.Socket(), corvoKey, halcy::StatusOk, &going, 0, ok); });
    std::this_thread::sleep_for(std::chrono::duration<double>(flashSeconds));
    going = false;
    x.join();
    y.join();
  }

  auto line = [](const char* name, const std::vector<double>& busy,
                 const std::vector<double>& idle) {
    const double p50 = Percentile(busy, 0.5), p99 = Percentile(busy, 0.99);
    const double f50 = Percentile(idle, 0.5), f99 = Percentile(idle, 0.99);
    std::printf(
        "during_flash %s: p50_us=%.1f p99_us=%.1f samples=%zu no_flash_p50_us=%.1f "
        "no_flash_p99_us=%.1f no_flash_samples=%zu ratio_p50=%.2f ratio_p99=%.2f\n",
        name, p50, p99, busy.size(), f50, f99, idle.size(), f50 > 0 ? p50 / f50 : 0.0,
        f99 > 0 ? p99 / f99 : 0.0);
  };
  line("version", busyVersion, freeVersion);
  line("corvo_key", busyCorvo, freeCorvo);
  std::printf(
      "during_flash flash: wall_s=%.3f latency_us=%lld pause_ms=%lld flashed=%s replies=%s\n",
      flashSeconds, static_cast<long long>(latency.count()), static_cast<long long>(pause.count()),
      flashed ? "yes" : "no", ok ? "ok" : "bad");
  // Slow replies do not fail the run; only a failed flash or a bad reply does.
  return flashed && ok ? 0 : 1;
}

int Parallel(std::chrono::microseconds latency, double seconds) {
  Rig rig(latency, std::chrono::milliseconds(0));
  struct Work {
    const char* name;
    Bytes request;
    std::uint8_t status;
  };
  const std::vector<Work> work = {
      {"alto", Request(rig.alto, 41), halcy::StatusData},
      {"basso", Request(rig.basso, 9, {1, 1, 2, 3}), halcy::StatusOk},
      {"corvo", Request(rig.corvo, 1, {1, 1, 2, 3}), halcy::StatusOk},
  };
  std::atomic<bool> ok{true};
  // Takes indexes into work, one connection per entry, and returns their combined requests per
  // second; a repeated index puts two clients on the same keyboard.
  auto run = [&](const std::vector<int>& clients) {
    std::atomic<bool> going{true};
    // Sized before the threads start, with one element per thread, so the counts need no lock.
    std::vector<std::size_t> counts(clients.size());
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < clients.size(); ++c) {
      threads.emplace_back([&, c] {
        const Work& w = work[static_cast<std::size_t>(clients[c])];
        counts[c] = Time(rig.Socket(), w.request, w.status, &going, 0, ok).size();
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    going = false;
    for (std::thread& thread : threads) thread.join();
    std::size_t total = 0;
    for (std::size_t count : counts) total += count;
    return static_cast<double>(total) / seconds;
  };
  double floor = 0;
  char alone[256] = {};
  int at = 0;
  for (int k = 0; k < 3; ++k) {
    // The braces make a one-element list holding k, not a list of k elements.
    const double rate = run({k});
    floor += rate;
    at += std::snprintf(alone + at, sizeof alone - at, " %s_alone_rps=%.1f",
                        work[static_cast<std::size_t>(k)].name, rate);
  }
  const double together = run({0, 1, 2, 2});
  std::printf(
      "parallel: rps=%.1f floor_rps=%.1f ratio=%.3f%s clients=4 latency_us=%lld replies=%s\n",
      together, floor, floor > 0 ? together / floor : 0.0, alone,
      static_cast<long long>(latency.count()), ok ? "ok" : "bad");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s flash|parallel [--latency-us N] [--pause-ms N] [--seconds S]\n",
                 argv[0]);
    return 2;
  }
  const std::string what = argv[1];
  long latencyUs = 1000;
  long pauseMs = 2000;
  double seconds = 3;
  // Flags are read in pairs with their values; an unknown flag is passed over with its value, and
  // a last flag without one is ignored.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--latency-us") latencyUs = std::atol(argv[i + 1]);
    if (flag == "--pause-ms") pauseMs = std::atol(argv[i + 1]);
    if (flag == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  const std::chrono::microseconds latency(latencyUs);
  if (what == "flash") return Flash(latency, std::chrono::milliseconds(pauseMs));
  if (what == "parallel") return Parallel(latency, seconds);
  std::fprintf(stderr, "unknown benchmark %s\n", what.c_str());
  return 2;
}
