#include "devices/alto/alto_lighting.h"
#include "devices/alto/hc_device_alto.h"
#include "halcy/settings.h"

namespace halcy {
namespace {

std::unique_ptr<HCDevice> CreateAlto(const hid_device_info& recordA,
                                     [[maybe_unused]] const hid_device_info& recordB,
                                     std::uint32_t id, const DriverSettings& settings) {
  return std::make_unique<HCDeviceAlto>(recordA, id, settings);
}

}  // namespace

const ModelDescriptor& AltoDescriptor() {
  // The rows come from the model's data; the driver adds how to make one.
  static std::vector<SupportedDevice> rows;
  static const ModelDescriptor kDescriptor = DescribeModel(
      "alto", DeviceTypeAlto, settings::kVendorId, &CreateAlto, &DescribeAltoLighting, rows);
  return kDescriptor;
}

}  // namespace halcy
