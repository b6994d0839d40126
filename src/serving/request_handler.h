#pragma once

#include <cstdint>

#include "wire/pipe_message.h"

namespace halcy {

class DeviceRegistry;
class HCDevice;
class LightingMemory;

// Answers service-level requests itself and hands the rest to the device
// named by the request, marked busy for the length of the call.
class RequestHandler {
 public:
  // `lighting`, when given, remembers the lighting keyboards accept and
  // serves the forget request; it must outlive the handler.
  explicit RequestHandler(DeviceRegistry& registry, LightingMemory* lighting = nullptr)
      : registry_(registry), lighting_(lighting) {}

  // Called by the pipe server once per request read. `reply` is the
  // instance's reply area of kMessageAreaSize bytes; `replyLength` is always
  // set, to 0 when nothing is to be written back.
  void HandleClientRequest(const std::uint8_t* request, std::uint32_t requestLength,
                           std::uint8_t* reply, std::uint32_t& replyLength);

  void RouteQuery(const PipeRequest& request, PipeResponse& response);
  void RouteCommand(const PipeRequest& request, PipeResponse& response);

 private:
  void RunOnDevice(HCDevice& device, const PipeRequest& request, PipeResponse& response);
  void ForgetLighting(const PipeRequest& request, PipeResponse& response);

  DeviceRegistry& registry_;
  LightingMemory* lighting_;
};

}  // namespace halcy
