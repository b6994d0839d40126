// The Alto driver against a keyboard whose replies are the fuzzer's bytes.
//
// Input: the client requests of fuzz_support.h (a firmware request flashes a
// small valid image), then the keyboard's side. Command packets are always
// taken while input remains. Every reply the driver fetches takes one control
// byte c, by c % 4: 0 an acknowledge that accepts the last packet; 1 a data
// reply with the right sequence number and four data bytes from the input
// (version and layout); 2 eight raw bytes from the input, zeros after;
// 3 a failed fetch, and with c & 4 the keyboard is unplugged before the next
// call. When the input ends, every call fails.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "devices/alto/hc_device_alto.h"
#include "fuzz_support.h"
#include "hidsim.h"

namespace {

using halcy::fuzz::ByteStream;

class FuzzAlto : public hidsim::Model {
 public:
  explicit FuzzAlto(ByteStream stream) : stream_(stream) {}

  int SendFeatureReport(hidsim::Device&, int, std::span<const std::uint8_t> data) override {
    if (stream_.Empty()) return -1;
    if (data.size() > 3) sequence_ = data[3];
    return static_cast<int>(data.size());
  }

  int GetFeatureReport(hidsim::Device& device, int, std::span<std::uint8_t> out) override {
    if (stream_.Empty()) return -1;
    std::fill(out.begin(), out.end(), 0);
    const std::uint8_t c = stream_.Byte();
    switch (c % 4) {
      case 0:
        out[2] = 20;
        out[3] = sequence_;
        break;
      case 1: {
        out[2] = 21;
        out[3] = static_cast<std::uint8_t>((sequence_ + 1) % 255);
        auto data = stream_.Take(4);
        std::copy(data.begin(), data.end(), out.begin() + 4);
        break;
      }
      case 2: {
        auto raw = stream_.Take(8);
        std::copy(raw.begin(), raw.end(), out.begin());
        break;
      }
      default:
        if (c & 4) device.Arm(hidsim::Fault{.action = hidsim::Fault::Action::Unplug});
        return -1;
    }
    return static_cast<int>(out.size());
  }

 private:
  ByteStream stream_;
  std::uint8_t sequence_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteStream input(data, size);
  constexpr std::uint32_t kId = 0xFFFFFE00;
  const auto requests = halcy::fuzz::TakeRequests(input, kId);

  const std::string path = "fuzz/alto";
  halcy::fuzz::PluggedDevice plugged(
      std::make_shared<hidsim::Device>(std::vector<hidsim::InterfaceInfo>{hidsim::MakeInterface(
                                           path, 0x3A5C, 0x0A01, 0xFFA1, 0x00A5, 0)},
                                       std::make_shared<FuzzAlto>(input.Rest())));
  {
    halcy::fuzz::Record record(path);
    HALCY_FUZZ_CHECK(record.Found());
    halcy::DriverSettings settings;
    settings.altoFirmwarePause = std::chrono::milliseconds(0);
    halcy::HCDeviceAlto alto(record.Info(), kId, settings);
    if (alto.Open()) {
      halcy::fuzz::RunRequests(alto, requests);
    }
  }
  halcy::fuzz::CheckAllClosed(*plugged.Get());
  return 0;
}
