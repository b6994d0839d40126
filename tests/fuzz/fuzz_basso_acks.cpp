// The Basso driver against a keyboard whose acknowledges are the fuzzer's
// bytes.
//
// Input: the client requests of fuzz_support.h, then the keyboard's side: one
// byte whose low bit leaves out the acknowledge interface, then per report
// the driver writes one control byte c: 0xFF fails the write, 0xFE unplugs
// the keyboard, anything else answers with 1 + (c & 1) acknowledges, each
// chosen by a byte m % 4: 0 accepted (byte 6 from the input), 1 not yet,
// 2 nine raw bytes from the input, 3 rejected. A batch never ends on a "not
// yet", so the driver always finds an acknowledge to read. When the input
// ends, every write fails.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "devices/basso/hc_device_basso.h"
#include "fuzz_support.h"
#include "hidsim.h"

namespace {

using halcy::fuzz::ByteStream;
using Ack = std::vector<std::uint8_t>;

constexpr int kReadItf = 0;
constexpr int kWriteItf = 1;
// hidraw keeps 64 reports per reader; stay well below so none is dropped.
constexpr int kBacklogLimit = 32;
constexpr int kAcksPerReportLimit = 8;

bool IsNotYet(const Ack& ack) {
  return ack.size() >= 4 && ack[0] == 0x08 && ack[1] == 0x67 && ack[2] == 0x0C && ack[3] == 0x07;
}

class FuzzBasso : public hidsim::Model {
 public:
  explicit FuzzBasso(ByteStream stream) : stream_(stream) {}

  int Write(hidsim::Device& device, int itf, std::span<const std::uint8_t> data) override {
    if (itf != kWriteItf || stream_.Empty()) return -1;
    const std::uint8_t c = stream_.Byte();
    if (c == 0xFF) return -1;
    if (c == 0xFE) {
      hidsim::Bus::Instance().Unplug(device.shared_from_this());
      return static_cast<int>(data.size());
    }
    const std::uint8_t command = data.size() > 2 ? data[2] : 0;
    const int backlog = pushed_ - device.CallCount(hidsim::Call::Read);
    int wanted = backlog < kBacklogLimit ? 1 + (c & 1) : 1;
    for (int sent = 0; sent < kAcksPerReportLimit; ++sent) {
      Ack ack = stream_.Empty() ? Ack(9, 0) : MakeAck(command);
      const bool last = --wanted <= 0 && !IsNotYet(ack);
      Push(device, ack);
      if (last) return static_cast<int>(data.size());
    }
    Push(device, Ack(9, 0));  // ends a long run of "not yet"
    return static_cast<int>(data.size());
  }

 private:
  Ack MakeAck(std::uint8_t command) {
    switch (stream_.Byte() % 4) {
      case 0:
        return {0x08, 0x00, 0x08, command, 0, 0, stream_.Byte(), 0, 0};
      case 1:
        return {0x08, 0x67, 0x0C, 0x07, 0, 0, 0, 0, 0};
      case 2: {
        Ack raw = stream_.TakeVector(9);
        raw.resize(9, 0);
        return raw;
      }
      default:
        return Ack(9, 0);
    }
  }

  void Push(hidsim::Device& device, Ack ack) {
    device.PushInput(kReadItf, std::move(ack));
    ++pushed_;
  }

  ByteStream stream_;
  int pushed_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteStream input(data, size);
  constexpr std::uint32_t kId = 0xFFFFFE01;
  const auto requests = halcy::fuzz::TakeRequests(input, kId);
  const bool withoutAcks = input.Byte() & 1;

  const std::string readPath = "fuzz/basso:ack";
  const std::string writePath = "fuzz/basso:report";
  std::vector<hidsim::InterfaceInfo> interfaces = {
      hidsim::MakeInterface(readPath, 0x3A5C, 0x0B01, 0xFF00, 0xFF00, 2),
      hidsim::MakeInterface(writePath, 0x3A5C, 0x0B01, 0xFFC2, 0x0004, 1)};
  halcy::fuzz::PluggedDevice plugged(
      std::make_shared<hidsim::Device>(interfaces, std::make_shared<FuzzBasso>(input.Rest())));
  {
    halcy::fuzz::Record readRecord(withoutAcks ? "fuzz/basso:absent" : readPath);
    halcy::fuzz::Record writeRecord(writePath);
    HALCY_FUZZ_CHECK(writeRecord.Found());
    halcy::BassoTiming timing;
    timing.reportPause = std::chrono::milliseconds(0);
    timing.ackReadSlice = std::chrono::milliseconds(1);
    halcy::HCDeviceBasso basso(readRecord.Info(), writeRecord.Info(), kId, halcy::DriverSettings{},
                               timing);
    if (basso.Open()) {
      halcy::fuzz::RunRequests(basso, requests);
    }
  }
  halcy::fuzz::CheckAllClosed(*plugged.Get());
  return 0;
}
