#pragma once
// What a keyboard model tells the rest of the service about itself. The
// registry and the service know models only through these descriptors.

#include <hidapi.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "devices/driver_settings.h"
#include "wire/model_data.h"

namespace halcy {

class HCDevice;

// The model number a driver reports; each driver folder defines its own.
using DeviceType = std::uint8_t;

struct SupportedDevice {
  DeviceType deviceType;
  std::uint16_t vendorId;
  std::uint16_t productId;
  InterfaceSelector selectorA;  // becomes readPath
  InterfaceSelector selectorB;  // becomes writePath
};

// A new, not yet opened driver object for one keyboard. Record B is record A
// for a model with one interface.
using CreateDriver = std::unique_ptr<HCDevice> (*)(const hid_device_info& recordA,
                                                   const hid_device_info& recordB, std::uint32_t id,
                                                   const DriverSettings& settings);

// What one accepted request leaves on the keyboard, so that the service can
// remember it compactly and put it back after a re-plug or a resume. A key's
// lighting is split into parts (bits, the model's own meaning); a request
// sets some parts and may send again what an earlier one stored in others.
struct LightingEffect {
  enum class Scope : std::uint8_t {
    None,     // nothing to remember: queries, firmware, unknown commands
    OneKey,   // sets `writes` of the key `slot`
    AllKeys,  // sets `writes` of every key
    Commit,   // makes the requests that await a commit the keyboard's own
  };
  Scope scope = Scope::None;
  std::uint16_t slot = 0;
  std::uint8_t writes = 0;
  std::uint8_t reads = 0;
  // The keyboard keeps it only once a later commit succeeded.
  bool awaitsCommit = false;
};
// `request` is the whole request as the client sent it, header included.
using DescribeLighting = LightingEffect (*)(std::span<const std::uint8_t> request);

struct ModelDescriptor {
  DeviceType type;
  const char* name;  // lower case, as clients name the model
  std::span<const SupportedDevice> devices;
  CreateDriver create;
  DescribeLighting describeLighting = nullptr;  // null: nothing of it is remembered
  const ModelData* data = nullptr;              // the model's facts (model_data.inc)
};

// A descriptor from the model's data: its type, name and one supported-device
// row per product id. `type` is the driver's own model number; a model whose
// data says another has no rows, so that it finds no keyboard rather than
// the wrong one (the descriptor test names it).
ModelDescriptor DescribeModel(const char* name, DeviceType type, std::uint16_t vendorId,
                              CreateDriver create, DescribeLighting describeLighting,
                              std::vector<SupportedDevice>& rows);

// Every model of the build, in the order a scan visits them (model list).
std::span<const ModelDescriptor* const> ModelDescriptors();
// The rows of every model, in scan order.
std::span<const SupportedDevice> SupportedDeviceTable();
// The descriptor of a model number; null when the build has no such model.
const ModelDescriptor* FindModel(DeviceType type);

}  // namespace halcy
