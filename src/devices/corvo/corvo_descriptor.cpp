#include "devices/corvo/corvo_lighting.h"
#include "devices/corvo/hc_device_corvo.h"
#include "halcy/settings.h"

namespace halcy {
namespace {

constexpr InterfaceSelector kCorvoInterface{1, 0x0001, 0x0080};

constexpr SupportedDevice kDevices[] = {
    {DeviceTypeCorvo, settings::kVendorId, settings::kProductIdCorvo, kCorvoInterface,
     kCorvoInterface},
};

std::unique_ptr<HCDevice> CreateCorvo(const hid_device_info& recordA,
                                      [[maybe_unused]] const hid_device_info& recordB,
                                      std::uint32_t id, const DriverSettings& settings) {
  return std::make_unique<HCDeviceCorvo>(recordA, id, settings);
}

}  // namespace

const ModelDescriptor& CorvoDescriptor() {
  static constexpr ModelDescriptor kDescriptor{DeviceTypeCorvo, "corvo", kDevices, &CreateCorvo,
                                               &DescribeCorvoLighting};
  return kDescriptor;
}

}  // namespace halcy
