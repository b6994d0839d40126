/*
 * Builds a model's descriptor from its compiled-in data, with one supported-device row for each
 * product id.
 */
#include "devices/model_descriptor.h"

namespace halcy {

ModelDescriptor DescribeModel(const char* name, DeviceType type, std::uint16_t vendorId,
                              CreateDriver create, DescribeLighting describeLighting,
                              std::vector<SupportedDevice>& rows) {
  const ModelData* data = FindModelData(name);
  rows.clear();
  if (data != nullptr && data->type == type) {
    for (std::uint16_t productId : data->productIds) {
      rows.push_back({type, vendorId, productId, data->selectorA, data->selectorB});
    }
  }
  // The descriptor only views `rows`, so the caller must keep that vector alive and unchanged.
  return {type, data != nullptr ? data->name : name, rows, create, describeLighting, data};
}

}  // namespace halcy
