#include "serving/request_handler.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "devices/model_descriptor.h"
#include "lighting/lighting_memory.h"
#include "registry/device_registry.h"
#include "serving/client_file.h"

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

// The path of a firmware update request, when its length byte matches.
bool FirmwarePath(const PipeRequest& request, std::string& path) {
  constexpr std::size_t kPathLengthOffset = 7;
  constexpr std::size_t kPathOffset = 8;
  if (!request.Has(kPathLengthOffset) ||
      request.At(kPathLengthOffset) != request.length - kPathOffset) {
    return false;
  }
  const char* chars = reinterpret_cast<const char*>(request.bytes.get() + kPathOffset);
  path.assign(chars, request.At(kPathLengthOffset));
  return path.find('\0') == std::string::npos;
}

}  // namespace

void RequestHandler::HandleClientRequest(const std::uint8_t* request, std::uint32_t requestLength,
                                         std::uint8_t* reply, std::uint32_t& replyLength,
                                         ClientFileSource* files) {
  replyLength = 0;
  std::unique_ptr<PipeRequest> parsed = ParseRequest(request, requestLength);
  if (!parsed) return;
  // Read before the request joins its keyboard's lane: a slow file holds up
  // only this client.
  if (files && parsed->kind == Command && parsed->command == kCommandAltoFirmware) {
    std::string path;
    try {
      parsed->clientFile = std::make_shared<const ClientFile>(
          FirmwarePath(*parsed, path) ? files->Read(path) : ClientFile{});
    } catch (const std::bad_alloc&) {
      return;
    }
  }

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

bool RequestHandler::RouteToDevice(const PipeRequest& request, PipeResponse& response) {
  KeyboardLanes::Turn turn(lanes_, request.deviceId);
  // Looked up in its turn: a keyboard unplugged while the request waited is
  // not found, as it would not have been had the request come later.
  BusyDevice device(registry_, registry_.AcquireDevice(request.deviceId));
  if (!device.get()) return false;
  RunOnDevice(*device.get(), request, response);
  return true;
}

void RequestHandler::RouteQuery(const PipeRequest& request, PipeResponse& response) {
  if (RouteToDevice(request, response)) return;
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
  if (request.command == kCommandKeyboardIdentity) {
    KeyboardIdentity(request, response);
    return;
  }
  if (request.command == kCommandRescan) {
    registry_.RescanDevices();
    response.Fill(request.deviceId, 0, StatusOk, nullptr, 0);
    return;
  }
  if (request.command == kCommandWatchList) {
    // Reaches the handler only through a transport that cannot keep a
    // watching connection.
    response.Fill(request.deviceId, 0, StatusFailed, nullptr, 0);
    return;
  }
  if (request.command == kCommandShowLighting) {
    ShowLighting(request, response);
    return;
  }
  if (RouteToDevice(request, response)) return;
  response.Fill(request.deviceId, 0, StatusFailed, nullptr, 0);
}

void RequestHandler::RunOnDevice(HCDevice& device, const PipeRequest& request,
                                 PipeResponse& response) {
  device.HandleRequest(request, response);
  if (lighting_ != nullptr) lighting_->Record(device, request.Bytes(), response);
}

void RequestHandler::ForgetLighting(const PipeRequest& request, PipeResponse& response) {
  // In the keyboard's turn, so that a command being remembered is not lost.
  KeyboardLanes::Turn turn(lanes_, request.deviceId);
  BusyDevice device(registry_, registry_.AcquireDevice(request.deviceId));
  if (device.get() == nullptr) {
    response.Fill(request.deviceId, 0, StatusFailed, nullptr, 0);
    return;
  }
  if (lighting_ != nullptr) lighting_->Forget(*device.get());
  response.Fill(request.deviceId, device.get()->productId, StatusOk, nullptr, 0);
}

void RequestHandler::ShowLighting(const PipeRequest& request, PipeResponse& response) {
  // In the keyboard's turn: the answer holds every command sent before it.
  KeyboardLanes::Turn turn(lanes_, request.deviceId);
  BusyDevice device(registry_, registry_.AcquireDevice(request.deviceId));
  std::optional<std::vector<ShownKey>> shown;
  if (device.get() != nullptr && lighting_ != nullptr) shown = lighting_->Shown(*device.get());
  if (!shown) {
    response.Fill(request.deviceId, device.get() ? device.get()->productId : 0, StatusFailed,
                  nullptr, 0);
    return;
  }
  // No layout has this many keys; a longer list would not fit the reply.
  const std::size_t keys =
      std::min(shown->size(), (kMessageAreaSize - kHeaderSize) / kShownKeySize);
  std::vector<std::uint8_t> payload;
  payload.reserve(keys * kShownKeySize);
  for (std::size_t i = 0; i < keys; ++i) {
    const ShownKey& key = (*shown)[i];
    payload.insert(payload.end(), {key.code, key.colour[0], key.colour[1], key.colour[2]});
  }
  response.Fill(request.deviceId, device.get()->productId, StatusData, payload.data(),
                payload.size());
}

}  // namespace halcy

namespace halcy {

// Payload: serial length, serial, identity length, identity; each at most
// 255 bytes (longer ones are cut, which leaves them as stable as before).
void RequestHandler::KeyboardIdentity(const PipeRequest& request, PipeResponse& response) {
  BusyDevice device(registry_, registry_.AcquireDevice(request.deviceId));
  const ModelDescriptor* model = device.get() ? FindModel(device.get()->modelType()) : nullptr;
  if (model == nullptr) {
    response.Fill(request.deviceId, 0, StatusFailed, nullptr, 0);
    return;
  }
  const HCDevice& keyboard = *device.get();
  const std::string serial = keyboard.serialNumber.substr(0, 255);
  const std::string identity =
      halcy::KeyboardIdentity(model->name, keyboard.serialNumber, keyboard.readPath).substr(0, 255);
  std::string payload;
  payload += static_cast<char>(serial.size());
  payload += serial;
  payload += static_cast<char>(identity.size());
  payload += identity;
  response.Fill(request.deviceId, keyboard.productId, StatusResult,
                reinterpret_cast<const std::uint8_t*>(payload.data()),
                static_cast<std::uint32_t>(payload.size()));
}

bool RequestHandler::IsWatchRequest(const std::uint8_t* request, std::uint32_t requestLength) {
  return requestLength >= kHeaderSize && ReadLe16(request + 4) == Command &&
         request[6] == kCommandWatchList;
}

std::uint32_t RequestHandler::ListRecord(std::uint8_t* reply) {
  const std::uint8_t request[kHeaderSize] = {0, 0, 0, 0, Command, 0, kCommandDeviceInfoList};
  std::uint32_t length = 0;
  HandleClientRequest(request, kHeaderSize, reply, length);
  return length;
}

std::uint64_t RequestHandler::AddListObserver(std::function<void()> observer) {
  return registry_.AddListObserver(std::move(observer));
}

void RequestHandler::RemoveListObserver(std::uint64_t token) {
  registry_.RemoveListObserver(token);
}

}  // namespace halcy
