/*
 * Builds the list of models compiled into the program and answers two questions from it: which
 * device rows a scan should look for, and which driver object fits a device type. Rows and lookups
 * both follow the order of the one descriptor array.
 */
#include "models/model_list.h"

#include <utility>
#include <vector>

#include "models/model_headers.h"  // generated from the model list

namespace halcy {

std::span<const ModelDescriptor* const> ModelDescriptors() {
  static const ModelDescriptor* const kModels[] = {HALCY_MODEL_DESCRIPTORS};
  return kModels;
}

std::span<const SupportedDevice> SupportedDeviceTable() {
  // Filled once, on the first call. It must be static: the returned span only points into it, and
  // DeviceRegistry keeps that span as its table.
  static const std::vector<SupportedDevice> kTable = [] {
    std::vector<SupportedDevice> rows;
    for (const ModelDescriptor* model : ModelDescriptors()) {
      rows.insert(rows.end(), model->devices.begin(), model->devices.end());
    }
    return rows;
  }();
  return kTable;
}

const ModelDescriptor* FindModel(DeviceType type) {
  for (const ModelDescriptor* model : ModelDescriptors()) {
    // If two models shared a type, the earlier one would win.
    if (model->type == type) return model;
  }
  return nullptr;
}

std::unique_ptr<HCDevice> CreateDevice(DeviceType deviceType, const hid_device_info& recordA,
                                       const hid_device_info& recordB, std::uint32_t id,
                                       const DriverSettings& settings) {
  const ModelDescriptor* model = FindModel(deviceType);
  return model != nullptr ? model->create(recordA, recordB, id, settings) : nullptr;
}

DeviceFactory MakeDeviceFactory(DriverSettings settings) {
  return [settings = std::move(settings)](DeviceType deviceType, const hid_device_info& recordA,
                                          const hid_device_info& recordB, std::uint32_t id) {
    return CreateDevice(deviceType, recordA, recordB, id, settings);
  };
}

}  // namespace halcy
