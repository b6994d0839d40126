#include "devices/alto/alto_lighting.h"
#include "devices/alto/hc_device_alto.h"
#include "halcy/settings.h"

namespace halcy {
namespace {

constexpr InterfaceSelector kAltoInterface{0, 0xFFA1, 0x00A5};

constexpr SupportedDevice kDevices[] = {
    {DeviceTypeAlto, settings::kVendorId, settings::kProductIdAlto1, kAltoInterface,
     kAltoInterface},
    {DeviceTypeAlto, settings::kVendorId, settings::kProductIdAlto2, kAltoInterface,
     kAltoInterface},
};

std::unique_ptr<HCDevice> CreateAlto(const hid_device_info& recordA,
                                     [[maybe_unused]] const hid_device_info& recordB,
                                     std::uint32_t id, const DriverSettings& settings) {
  return std::make_unique<HCDeviceAlto>(recordA, id, settings);
}

}  // namespace

const ModelDescriptor& AltoDescriptor() {
  static constexpr ModelDescriptor kDescriptor{DeviceTypeAlto, "alto", kDevices, &CreateAlto,
                                               &DescribeAltoLighting};
  return kDescriptor;
}

}  // namespace halcy
