// The Corvo driver against a keyboard whose replies are the fuzzer's bytes.
//
// Input: the client requests of fuzz_support.h, then the keyboard's side.
// Every feature report the driver sends or fetches takes one control byte c:
//   sent reports: c = 0xFF fails the call, c = 0xFE unplugs the keyboard
//   after taking the report; anything else accepts it.
//   fetched reports, by c % 4: 0 starts a well-formed reply (0xED, length,
//   the request's group byte, status 0, c2 % 40 data bytes from the input,
//   XOR check) served 8 bytes a fetch; 1 gives 8 raw bytes from the input;
//   2 fails the call; 3 unplugs the keyboard before the call.
// When the input ends, every call fails.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "devices/corvo/hc_device_corvo.h"
#include "fuzz_support.h"
#include "hidsim.h"

namespace {

using halcy::fuzz::ByteStream;

class FuzzCorvo : public hidsim::Model {
 public:
  explicit FuzzCorvo(ByteStream stream) : stream_(stream) {}

  int SendFeatureReport(hidsim::Device& device, int, std::span<const std::uint8_t> data) override {
    if (stream_.Empty()) return -1;
    // The first report of a frame carries its group byte third.
    if (data.size() >= 4 && data[1] == 0xEA) group_ = data[3];
    const std::uint8_t c = stream_.Byte();
    if (c == 0xFF) return -1;
    if (c == 0xFE) Unplug(device);
    return static_cast<int>(data.size());
  }

  int GetFeatureReport(hidsim::Device& device, int, std::span<std::uint8_t> out) override {
    if (pending_.empty()) {
      if (stream_.Empty()) return -1;
      switch (stream_.Byte() % 4) {
        case 0:
          QueueWellFormed(stream_.Byte() % 40);
          break;
        case 1: {
          auto raw = stream_.Take(8);
          pending_.insert(pending_.end(), raw.begin(), raw.end());
          pending_.resize(8, 0);
          break;
        }
        case 2:
          return -1;
        default:
          Unplug(device);
          return -1;
      }
    }
    const std::size_t n = std::min(out.size(), pending_.size());
    std::copy_n(pending_.begin(), n, out.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<int>(n);
  }

 private:
  void QueueWellFormed(std::size_t dataCount) {
    std::vector<std::uint8_t> frame = {0xED, static_cast<std::uint8_t>(dataCount + 3), group_, 0};
    auto data = stream_.Take(dataCount);
    frame.insert(frame.end(), data.begin(), data.end());
    frame.resize(dataCount + 4, 0);
    std::uint8_t check = 0;
    for (std::uint8_t b : frame) check ^= b;
    frame.push_back(check);
    // Whole 8-byte reports, as the keyboard sends them.
    frame.resize((frame.size() + 7) / 8 * 8, 0);
    pending_.assign(frame.begin(), frame.end());
  }

  static void Unplug(hidsim::Device& device) {
    hidsim::Bus::Instance().Unplug(device.shared_from_this());
  }

  ByteStream stream_;
  std::uint8_t group_ = 0;
  std::deque<std::uint8_t> pending_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteStream input(data, size);
  constexpr std::uint32_t kId = 0xFFFFFE02;
  const auto requests = halcy::fuzz::TakeRequests(input, kId);

  const std::string path = "fuzz/corvo";
  halcy::fuzz::PluggedDevice plugged(std::make_shared<hidsim::Device>(
      std::vector<hidsim::InterfaceInfo>{hidsim::MakeInterface(path, 0x3A5C, 0x0C01, 1, 0x80, 1)},
      std::make_shared<FuzzCorvo>(input.Rest())));
  {
    halcy::fuzz::Record record(path);
    HALCY_FUZZ_CHECK(record.Found());
    halcy::HCDeviceCorvo corvo(record.Info(), kId, halcy::DriverSettings{});
    if (corvo.Open()) {
      halcy::fuzz::RunRequests(corvo, requests);
    }
  }
  halcy::fuzz::CheckAllClosed(*plugged.Get());
  return 0;
}
