/*
 * Resets the shared bus before and after each test, so a derived fixture calls the base SetUp
 * before plugging anything and the base TearDown after its own checks.
 */
#pragma once
// A clean emulated bus for each test, and small helpers over it.

#include <gtest/gtest.h>
#include <hidapi.h>

#include <memory>
#include <string>
#include <vector>

#include "generic_model.h"
#include "hidsim.h"

namespace hidsim_test {

using hidsim::Bus;
using hidsim::Call;
using hidsim::Device;
using hidsim::Fault;
using hidsim::GenericModel;
using hidsim::MakeInterface;
using hidsim::Report;

using Bytes = std::vector<std::uint8_t>;

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { Bus::Instance().Reset(); }
  void TearDown() override { Bus::Instance().Reset(); }

  // A plugged one-interface generic device at `path`.
  std::shared_ptr<Device> PlugGeneric(const std::string& path, std::uint16_t vid = 0x1111,
                                      std::uint16_t pid = 0x2222) {
    auto device = hidsim::MakeGenericDevice({MakeInterface(path, vid, pid, 0xFF00, 0x01, 0)});
    Bus::Instance().Plug(device);
    return device;
  }

  // Meant for devices from MakeGenericDevice, since the cast names GenericModel.
  static GenericModel& Model(const std::shared_ptr<Device>& device) {
    return device->ModelAs<GenericModel>();
  }
};

// Copies the text, because the pointer from hid_error may not outlast the next call on that
// handle.
inline std::wstring ErrorOf(hid_device* dev) { return hid_error(dev); }

}  // namespace hidsim_test
