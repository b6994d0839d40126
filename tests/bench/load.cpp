// The load tool of the round-trip benchmark: N clients, each on its own
// connection and thread, send the request mix one after another (service
// version, device id list, a Corvo key colour, a Basso key colour) and time
// every round trip. Against the echo server the same bytes come back.
//
// Usage: halcy_load --socket PATH [--clients N] [--requests M] [--warmup W]
//                   [--require-keyboards yes]
// Prints one line: clients, requests, p50 and p99 in microseconds, requests
// per second over the whole run.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_socket.h"
#include "halcy/settings.h"

namespace {

using Clock = std::chrono::steady_clock;
using halcy::bench::Bytes;
using halcy::bench::Connect;
using halcy::bench::RoundTrip;

struct Options {
  std::string socket;
  int clients = 1;
  int requests = 20000;  // per client, after the warm-up
  int warmup = 500;
  // Against the service: fail unless a Corvo and a Basso are listed.
  bool requireKeyboards = false;
};

Bytes Request(std::uint32_t id, std::uint16_t kind, std::uint8_t command, Bytes args = {}) {
  Bytes bytes = {static_cast<std::uint8_t>(id),
                 static_cast<std::uint8_t>(id >> 8),
                 static_cast<std::uint8_t>(id >> 16),
                 static_cast<std::uint8_t>(id >> 24),
                 static_cast<std::uint8_t>(kind),
                 static_cast<std::uint8_t>(kind >> 8),
                 command};
  bytes.insert(bytes.end(), args.begin(), args.end());
  return bytes;
}

// The ids of the first Corvo and Basso, from the info list; the echo server
// returns the request itself, and then the ids stay 0.
void FindKeyboards(const std::string& path, std::uint32_t& corvo, std::uint32_t& basso) {
  const int fd = Connect(path);
  Bytes reply;
  if (fd >= 0 && RoundTrip(fd, Request(0, 1, 13), reply) && reply.size() > 7 && reply[6] == 1) {
    for (std::size_t at = 7; at + 9 <= reply.size(); at += 9) {
      const std::uint16_t product = static_cast<std::uint16_t>(reply[at] | (reply[at + 1] << 8));
      std::uint32_t id = 0;
      for (int i = 3; i >= 0; --i) id = (id << 8) | reply[at + 2 + i];
      if (product == halcy::settings::kProductIdCorvo && corvo == 0) corvo = id;
      if (product == halcy::settings::kProductIdBasso && basso == 0) basso = id;
    }
  }
  if (fd >= 0) close(fd);
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--socket") {
      options.socket = value;
    } else if (flag == "--clients") {
      options.clients = std::atoi(value);
    } else if (flag == "--requests") {
      options.requests = std::atoi(value);
    } else if (flag == "--warmup") {
      options.warmup = std::atoi(value);
    } else if (flag == "--require-keyboards") {
      options.requireKeyboards = std::string(value) == "yes";
    } else {
      return false;
    }
  }
  return !options.socket.empty() && options.clients > 0 && options.requests > 0 && argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s --socket PATH [--clients N] [--requests M] [--warmup W]\n",
                 argv[0]);
    return 2;
  }
  std::uint32_t corvo = 0;
  std::uint32_t basso = 0;
  FindKeyboards(options.socket, corvo, basso);
  if (options.requireKeyboards && (corvo == 0 || basso == 0)) {
    std::fprintf(stderr, "load: the service lists no Corvo or no Basso\n");
    return 1;
  }
  const std::array<Bytes, 4> mix = {Request(0, 1, 15), Request(0, 0, 0),
                                    Request(corvo, 1, 1, {1, 0x10, 0x20, 0x30}),
                                    Request(basso, 1, 1, {1, 0x10, 0x20, 0x30})};

  std::vector<std::vector<double>> latencies(options.clients);
  std::vector<int> failures(options.clients, 0);
  std::vector<std::thread> threads;
  Clock::time_point measuredStart;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  for (int c = 0; c < options.clients; ++c) {
    threads.emplace_back([&, c] {
      const int fd = Connect(options.socket);
      Bytes reply;
      std::vector<double>& mine = latencies[c];
      mine.reserve(options.requests);
      if (fd < 0) {
        failures[c] = options.requests;
        ++ready;
        return;
      }
      for (int i = 0; i < options.warmup; ++i) RoundTrip(fd, mix[i % mix.size()], reply);
      ++ready;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < options.requests; ++i) {
        const auto start = Clock::now();
        if (!RoundTrip(fd, mix[(c + i) % mix.size()], reply)) {
          ++failures[c];
          break;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      close(fd);
    });
  }
  while (ready < options.clients) std::this_thread::yield();
  measuredStart = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - measuredStart).count();

  std::vector<double> all;
  int failed = 0;
  for (int c = 0; c < options.clients; ++c) {
    all.insert(all.end(), latencies[c].begin(), latencies[c].end());
    failed += failures[c];
  }
  if (all.empty()) {
    std::fprintf(stderr, "load: no request completed\n");
    return 1;
  }
  std::sort(all.begin(), all.end());
  auto percentile = [&](double p) {
    return all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
  };
  std::printf("load: clients=%d requests=%zu p50_us=%.1f p99_us=%.1f rps=%.0f failed=%d\n",
              options.clients, all.size(), percentile(0.50), percentile(0.99),
              static_cast<double>(all.size()) / seconds, failed);
  return failed == 0 ? 0 : 1;
}
