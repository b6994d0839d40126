#include "devices/corvo/corvo_lighting.h"
#include "devices/corvo/hc_device_corvo.h"
#include "halcy/settings.h"

namespace halcy {
namespace {

std::unique_ptr<HCDevice> CreateCorvo(const hid_device_info& recordA,
                                      [[maybe_unused]] const hid_device_info& recordB,
                                      std::uint32_t id, const DriverSettings& settings) {
  return std::make_unique<HCDeviceCorvo>(recordA, id, settings);
}

}  // namespace

const ModelDescriptor& CorvoDescriptor() {
  // The rows come from the model's data; the driver adds how to make one.
  static std::vector<SupportedDevice> rows;
  static const ModelDescriptor kDescriptor = DescribeModel(
      "corvo", DeviceTypeCorvo, settings::kVendorId, &CreateCorvo, &DescribeCorvoLighting, rows);
  return kDescriptor;
}

}  // namespace halcy
