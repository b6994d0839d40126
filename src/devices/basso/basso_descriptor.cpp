#include "devices/basso/basso_lighting.h"
#include "devices/basso/hc_device_basso.h"
#include "halcy/settings.h"

namespace halcy {
namespace {

constexpr InterfaceSelector kBassoVendorInterface{2, 0xFF00, 0xFF00};
constexpr InterfaceSelector kBassoLightingInterface{1, 0xFFC2, 0x0004};

constexpr SupportedDevice kDevices[] = {
    {DeviceTypeBasso, settings::kVendorId, settings::kProductIdBasso, kBassoVendorInterface,
     kBassoLightingInterface},
};

std::unique_ptr<HCDevice> CreateBasso(const hid_device_info& recordA,
                                      [[maybe_unused]] const hid_device_info& recordB,
                                      std::uint32_t id, const DriverSettings& settings) {
  return std::make_unique<HCDeviceBasso>(recordA, recordB, id, settings);
}

}  // namespace

const ModelDescriptor& BassoDescriptor() {
  static constexpr ModelDescriptor kDescriptor{DeviceTypeBasso, "basso", kDevices, &CreateBasso,
                                               &DescribeBassoLighting};
  return kDescriptor;
}

}  // namespace halcy
