#include "serving/request_handler.h"

#include <cstring>

#include "lighting/lighting_memory.h"
#include "registry/device_registry.h"

namespace halcy {
namespace {

// Clears the busy mark however the driver's call ends.
class BusyDevice {
 public:
  BusyDevice(DeviceRegistry& registry, HCDevice* device) : registry_(registry), device_(device) {}
  ~BusyDevice() {
    if (device_) registry_.ReleaseDevice(device_);
  }
  BusyDevice(const BusyDevice&) = delete;
  BusyDevice& operator=(const BusyDevice&) = delete;
  HCDevice* get() const { return device_; }

 private:
  DeviceRegistry& registry_;
  HCDevice* device_;
};

}  // namespace

void RequestHandler::HandleClientRequest(const std::uint8_t* request, std::uint32_t requestLength,
                                         std::uint8_t* reply, std::uint32_t& replyLength) {
  replyLength = 0;
  std::unique_ptr<PipeRequest> parsed = ParseRequest(request, requestLength);
  if (!parsed) return;

  PipeResponse response;
  response.kind = parsed->kind;
  if (parsed->kind == Query) {
    RouteQuery(*parsed, response);
  } else {
    RouteCommand(*parsed, response);
  }

  // A response that cannot be sent whole is not sent at all: a client
  // parses by length, and a cut reply would read as a different answer.
  if (!response.Empty() && response.length <= kMessageAreaSize) {
    std::memcpy(reply, response.bytes.get(), response.length);
    replyLength = response.length;
  }
}

void RequestHandler::RouteQuery(const PipeRequest& request, PipeResponse& response) {
  if (BusyDevice device(registry_, registry_.AcquireDevice(request.deviceId)); device.get()) {
    RunOnDevice(*device.get(), request, response);
    return;
  }
  response.FillDeviceIdList(registry_.SnapshotDevices());
}

void RequestHandler::RouteCommand(const PipeRequest& request, PipeResponse& response) {
  if (request.command == kCommandDeviceInfoList) {
    response.FillDeviceInfoList(registry_.SnapshotDevices());
    return;
  }
  if (request.command == kCommandServiceVersion) {
    response.FillServiceVersion();
    return;
  }
  if (request.command == kCommandForgetLighting) {
    ForgetLighting(request, response);
    return;
  }
  if (BusyDevice device(registry_, registry_.AcquireDevice(request.deviceId)); device.get()) {
    RunOnDevice(*device.get(), request, response);
    return;
  }
  response.Fill(request.deviceId, 0, StatusFailed, nullptr, 0);
}

void RequestHandler::RunOnDevice(HCDevice& device, const PipeRequest& request,
                                 PipeResponse& response) {
  device.HandleRequest(request, response);
  if (lighting_ != nullptr) lighting_->Record(device, request.Bytes(), response);
}

void RequestHandler::ForgetLighting(const PipeRequest& request, PipeResponse& response) {
  BusyDevice device(registry_, registry_.AcquireDevice(request.deviceId));
  if (device.get() == nullptr) {
    response.Fill(request.deviceId, 0, StatusFailed, nullptr, 0);
    return;
  }
  if (lighting_ != nullptr) lighting_->Forget(*device.get());
  response.Fill(request.deviceId, device.get()->productId, StatusOk, nullptr, 0);
}

}  // namespace halcy
