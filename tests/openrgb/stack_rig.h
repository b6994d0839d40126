#pragma once
// The service's own stack in this process: the three emulated keyboards,
// the registry with the real drivers, the request handler and the pipe
// server on a socket of its own. The SDK side reaches it through
// ServiceBackend as the program does, and the keyboards' state and reports
// can be looked at.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alto/alto_model.h"
#include "basso/basso_model.h"
#include "corvo/corvo_model.h"
#include "hidsim.h"
#include "models/model_list.h"
#include "registry/device_registry.h"
#include "service_backend.h"
#include "serving/pipe_server.h"
#include "serving/request_handler.h"
#include "support/socket_client.h"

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
    if (server) {
      server->Stop();
      thread.join();
    }
    server.reset();
    handler.reset();
    registry.reset();
    hidsim::Bus::Instance().Reset();
  }

  // Serves the socket at Endpoint() from now on; false when it cannot.
  bool Start() {
    server = std::make_unique<PipeServer>(*handler, Endpoint());
    if (!server->Listen()) return false;
    thread = std::thread([this] { server->RunPipeServer(); });
    return true;
  }
  std::string Endpoint() const { return dir.Path("halcy_pipe"); }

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
  halcy::testing::TempDir dir;
  std::unique_ptr<PipeServer> server;
  std::thread thread;
};

}  // namespace halcy::openrgb::testing
