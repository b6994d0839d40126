#include "devices/basso/basso_lighting.h"
#include "devices/basso/hc_device_basso.h"
#include "halcy/settings.h"

namespace halcy {
namespace {

std::unique_ptr<HCDevice> CreateBasso(const hid_device_info& recordA,
                                      [[maybe_unused]] const hid_device_info& recordB,
                                      std::uint32_t id, const DriverSettings& settings) {
  return std::make_unique<HCDeviceBasso>(recordA, recordB, id, settings);
}

}  // namespace

const ModelDescriptor& BassoDescriptor() {
  // The rows come from the model's data; the driver adds how to make one.
  static std::vector<SupportedDevice> rows;
  static const ModelDescriptor kDescriptor = DescribeModel(
      "basso", DeviceTypeBasso, settings::kVendorId, &CreateBasso, &DescribeBassoLighting, rows);
  return kDescriptor;
}

}  // namespace halcy
