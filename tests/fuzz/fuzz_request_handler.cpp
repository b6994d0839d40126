// The request handler with every emulated keyboard of the build attached:
// the fuzzer's bytes are a sequence of client requests, mixed with hot-plug
// events that unplug or plug a keyboard and rescan, as the watcher would.
//
// Input: a run of records. A record starts with one byte b:
//   b < 0xF0: a request of b bytes follows (b = 0xEF: a two-byte length
//             first, little-endian, for requests up to 1024 bytes);
//   b >= 0xF0: keyboard (b & 3) is unplugged if plugged, else plugged, then
//             the registry rescans; (b & 3) = 3 only rescans. Only the
//             first eight of these act.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "hidsim.h"
#include "registry/device_registry.h"
#include "serving/request_handler.h"
#include "wire/pipe_message.h"

namespace {

using halcy::fuzz::ByteStream;

constexpr const char* kModels[] = {"alto", "basso", "corvo"};
constexpr std::size_t kLongRequest = 0xEF;
constexpr std::uint8_t kHotPlug = 0xF0;
// Each rescan reopens what it finds (a Basso open is eight reports); past
// this many, hot-plug records are skipped so that an input stays quick.
constexpr int kHotPlugsPerInput = 8;

void CheckReply(const std::vector<std::uint8_t>& request, const std::uint8_t* reply,
                std::uint32_t replyLength) {
  HALCY_FUZZ_CHECK(replyLength <= halcy::kMessageAreaSize);
  HALCY_FUZZ_CHECK(replyLength == 0 || replyLength >= halcy::kHeaderSize);
  if (request.size() < halcy::kHeaderSize) {
    HALCY_FUZZ_CHECK(replyLength == 0);
    return;
  }
  const std::uint16_t kind = halcy::ReadLe16(request.data() + 4);
  if (kind != halcy::Query && kind != halcy::Command) {
    HALCY_FUZZ_CHECK(replyLength == 0);
    return;
  }
  if (kind == halcy::Command && request[6] == 15) {
    static const std::uint8_t kVersion[23] = {0, 0, 0, 0, 0, 0, 1, 0, 0, 5};
    HALCY_FUZZ_CHECK(replyLength == sizeof(kVersion));
    HALCY_FUZZ_CHECK(std::memcmp(reply, kVersion, sizeof(kVersion)) == 0);
  } else if (kind == halcy::Command && request[6] == 13) {
    HALCY_FUZZ_CHECK(replyLength == 8 || (replyLength - 7) % 9 == 0);
    HALCY_FUZZ_CHECK(reply[6] == halcy::StatusResult);
  } else if (replyLength > 0 && reply[6] != halcy::StatusData) {
    // Everything but the id list answers for the device the request named.
    HALCY_FUZZ_CHECK(std::memcmp(reply, request.data(), 4) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Forgets whatever HIDSIM_DEVICES would plug: the target plugs its own.
  hidsim::Bus::Instance().Reset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hidsim::Bus& bus = hidsim::Bus::Instance();
  // Fresh keyboards for every input, so that one input's lighting state or
  // sequence numbers never steer the next.
  std::vector<std::unique_ptr<halcy::fuzz::PluggedDevice>> plugged;
  std::vector<std::shared_ptr<hidsim::Device>> keyboards;
  for (const char* model : kModels) {
    plugged.push_back(
        std::make_unique<halcy::fuzz::PluggedDevice>(hidsim::Bus::MakeDevice(model, 0)));
    keyboards.push_back(plugged.back()->Get());
  }

  {
    halcy::DriverSettings settings;
    settings.altoFirmwarePause = std::chrono::milliseconds(0);
    halcy::DeviceRegistry registry(halcy::MakeDeviceFactory(settings));
    halcy::RequestHandler handler(registry);
    registry.RescanDevices();

    ByteStream input(data, size);
    std::array<std::uint8_t, halcy::kMessageAreaSize> reply{};
    int hotPlugs = 0;
    bool flashTaken = false;
    while (!input.Empty()) {
      const std::uint8_t b = input.Byte();
      if (b >= kHotPlug) {
        if (++hotPlugs > kHotPlugsPerInput) continue;
        const std::size_t which = b & 3;
        if (which < keyboards.size() && keyboards[which]) {
          if (keyboards[which]->Plugged()) {
            bus.Unplug(keyboards[which]);
          } else {
            bus.Plug(keyboards[which]);
          }
        }
        registry.RescanDevices();
        continue;
      }
      std::size_t length = b;
      if (length == kLongRequest) {
        const std::size_t lo = input.Byte();
        length =
            (lo | (static_cast<std::size_t>(input.Byte()) << 8)) % (halcy::kMessageAreaSize + 1);
      }
      std::vector<std::uint8_t> request =
          halcy::fuzz::WithSafePath(input.TakeVector(length), flashTaken);
      if (request.empty()) continue;  // the server never delivers an empty read
      std::uint32_t replyLength = 0xFFFFFFFF;
      handler.HandleClientRequest(request.data(), static_cast<std::uint32_t>(request.size()),
                                  reply.data(), replyLength);
      CheckReply(request, reply.data(), replyLength);
    }
    registry.ClearDevices();
  }
  // The registry and its devices are gone: every handle they opened is closed,
  // once each.
  for (const auto& keyboard : keyboards) {
    if (keyboard) halcy::fuzz::CheckAllClosed(*keyboard);
  }
  return 0;
}
