#pragma once

#include <cstdint>
#include <functional>

#include "serving/keyboard_lanes.h"
#include "wire/pipe_message.h"

namespace halcy {

class ClientFileSource;
class DeviceRegistry;
class HCDevice;
class LightingMemory;

// Answers service-level requests itself and hands the rest to the device
// named by the request, marked busy for the length of the call. Callable
// from several threads at once: requests for one device id wait in its lane
// and run in the order they came, those for different devices run side by
// side, and service-level requests wait for no keyboard.
class RequestHandler {
 public:
  // `lighting`, when given, remembers the lighting keyboards accept and
  // serves the forget request; it must outlive the handler.
  explicit RequestHandler(DeviceRegistry& registry, LightingMemory* lighting = nullptr)
      : registry_(registry), lighting_(lighting) {}

  // Called by the pipe server once per request read. `reply` is the
  // connection's reply area of kMessageAreaSize bytes; `replyLength` is always
  // set, to 0 when nothing is to be written back. `files` reads a firmware
  // update's file with the client's rights; without it the driver opens the
  // path itself (for callers that are not serving clients).
  void HandleClientRequest(const std::uint8_t* request, std::uint32_t requestLength,
                           std::uint8_t* reply, std::uint32_t& replyLength,
                           ClientFileSource* files = nullptr);

  void RouteQuery(const PipeRequest& request, PipeResponse& response);
  void RouteCommand(const PipeRequest& request, PipeResponse& response);

  KeyboardLanes& Lanes() { return lanes_; }

  // For a transport that serves the list watch (kCommandWatchList): whether
  // a request asks for it, the record a watcher gets (the device info list,
  // its length returned; `reply` holds kMessageAreaSize bytes), and the
  // registry's notice of list changes.
  static bool IsWatchRequest(const std::uint8_t* request, std::uint32_t requestLength);
  std::uint32_t ListRecord(std::uint8_t* reply);
  std::uint64_t AddListObserver(std::function<void()> observer);
  void RemoveListObserver(std::uint64_t token);

 private:
  // The device's HandleRequest in its turn; false when no device has the id.
  bool RouteToDevice(const PipeRequest& request, PipeResponse& response);
  void RunOnDevice(HCDevice& device, const PipeRequest& request, PipeResponse& response);
  void ForgetLighting(const PipeRequest& request, PipeResponse& response);
  void KeyboardIdentity(const PipeRequest& request, PipeResponse& response);
  void ShowLighting(const PipeRequest& request, PipeResponse& response);

  DeviceRegistry& registry_;
  LightingMemory* lighting_;
  KeyboardLanes lanes_;
};

}  // namespace halcy
