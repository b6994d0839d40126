#pragma once
// The three emulated keyboards behind the production drivers, the registry
// and the request routes, as the service runs them, with short bounds.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "alto/alto_model.h"
#include "basso/basso_model.h"
#include "corvo/corvo_model.h"
#include "halcy/settings.h"
#include "hidsim.h"
#include "models/model_list.h"
#include "registry/device_registry.h"
#include "serving/request_handler.h"
#include "wire/wire_format.h"

namespace halcy::faults {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Far above what an emulated keyboard needs, far below the defaults.
inline constexpr milliseconds kBound{150};
// How long the emulated host waits on a feature report never answered.
inline constexpr milliseconds kHostTimeout{200};

inline DriverSettings ShortBounds() {
  DriverSettings settings;
  settings.altoFirmwarePause = milliseconds(0);
  settings.altoExchangeTimeout = kBound;
  settings.corvoExchangeTimeout = kBound;
  settings.bassoAckTimeout = kBound;
  return settings;
}

inline milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

class KeyboardRig {
 public:
  explicit KeyboardRig(DriverSettings settings = ShortBounds())
      : registry(MakeDeviceFactory(settings)), handler(registry) {
    hidsim::Bus::Instance().Reset();
  }
  ~KeyboardRig() {
    registry.ClearDevices();
    hidsim::Bus::Instance().Reset();
  }

  std::shared_ptr<hidsim::Device> Plug(std::shared_ptr<hidsim::Device> device) {
    device->SetHostTimeout(kHostTimeout);
    hidsim::Bus::Instance().Plug(device);
    return device;
  }

  // One request as a client writes it; the reply bytes (empty for none).
  Bytes Send(std::uint32_t deviceId, std::uint16_t kind, std::uint8_t command,
             const Bytes& arguments = {}) {
    Bytes request(kHeaderSize);
    WriteLe32(request.data(), deviceId);
    WriteLe16(request.data() + 4, kind);
    request[6] = command;
    request.insert(request.end(), arguments.begin(), arguments.end());
    Bytes reply(kMessageAreaSize);
    std::uint32_t length = 0;
    handler.HandleClientRequest(request.data(), static_cast<std::uint32_t>(request.size()),
                                reply.data(), length);
    reply.resize(length);
    return reply;
  }

  static int StatusOf(const Bytes& reply) { return reply.size() > 6 ? reply[6] : -1; }

  // The id the listing gives the keyboard with this product id; 0 for none.
  std::uint32_t IdOf(std::uint16_t productId) {
    for (const DeviceSummary& summary : registry.SnapshotDevices()) {
      if (summary.productId == productId) return summary.deviceId;
    }
    return 0;
  }

  DeviceRegistry registry;
  RequestHandler handler;
};

// What a device sent since `mark` entries of its log: reports of one call.
inline std::vector<Bytes> SentSince(const hidsim::Device& device, std::size_t mark,
                                    hidsim::Call call) {
  std::vector<Bytes> sent;
  const auto log = device.Log();
  for (std::size_t i = mark; i < log.size(); ++i) {
    if (log[i].call == call && log[i].toDevice) sent.push_back(log[i].bytes);
  }
  return sent;
}

}  // namespace halcy::faults
