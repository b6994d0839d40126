#pragma once
// The service's own stack in this process: the three emulated keyboards,
// the registry with the real drivers, the request handler. The SDK side
// reaches it through ServiceBackend with an exchange that calls the handler
// directly, so the keyboards' state and reports can be looked at.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "alto/alto_model.h"
#include "basso/basso_model.h"
#include "corvo/corvo_model.h"
#include "hidsim.h"
#include "models/model_list.h"
#include "registry/device_registry.h"
#include "serving/request_handler.h"
#include "service_backend.h"

namespace halcy::openrgb::testing {

class StackRig {
 public:
  StackRig() {
    hidsim::Bus::Instance().Reset();
    altoModel = std::make_shared<hidsim::AltoModel>();
    corvoModel = std::make_shared<hidsim::CorvoModel>();
    alto = hidsim::MakeAltoDevice(0, altoModel);
    basso = hidsim::MakeBassoDevice(0);
    corvo = hidsim::MakeCorvoDevice(0, corvoModel);
    for (const auto& device : {alto, basso, corvo}) hidsim::Bus::Instance().Plug(device);
    registry = std::make_unique<DeviceRegistry>(MakeDeviceFactory(DriverSettings{}));
    handler = std::make_unique<RequestHandler>(*registry);
    registry->RescanDevices();
  }
  ~StackRig() {
    handler.reset();
    registry.reset();
    hidsim::Bus::Instance().Reset();
  }

  ServiceBackend::Exchange InProcess() {
    return [this](std::span<const std::uint8_t> request) -> std::optional<Bytes> {
      Bytes reply(1024);
      std::uint32_t length = 0;
      handler->HandleClientRequest(request.data(), static_cast<std::uint32_t>(request.size()),
                                   reply.data(), length);
      if (length == 0) return std::nullopt;
      reply.resize(length);
      return reply;
    };
  }

  // The driver's key index of a key code.
  std::uint8_t KeyIndex(std::uint32_t deviceId, std::uint8_t keyCode) {
    HCDevice* device = registry->AcquireDevice(deviceId);
    const std::uint8_t index = device ? device->KeyIndex(keyCode) : kNoKey;
    if (device) registry->ReleaseDevice(device);
    return index;
  }

  hidsim::BassoModel& BassoState() { return basso->ModelAs<hidsim::BassoModel>(); }

  std::shared_ptr<hidsim::AltoModel> altoModel;
  std::shared_ptr<hidsim::CorvoModel> corvoModel;
  std::shared_ptr<hidsim::Device> alto, basso, corvo;
  std::unique_ptr<DeviceRegistry> registry;
  std::unique_ptr<RequestHandler> handler;
};

}  // namespace halcy::openrgb::testing
