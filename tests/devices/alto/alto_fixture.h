#pragma once
// An emulated Alto on the hidsim bus and a driver object for it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "alto/alto_model.h"
#include "devices/alto/hc_device_alto.h"
#include "hidsim.h"
#include "wire/pipe_message.h"

namespace halcy::alto_test {

using Bytes = std::vector<std::uint8_t>;

// Lets transport tests start from a fresh object whose handle is open but
// which has not run Open's unlock and version commands.
class TestAlto : public HCDeviceAlto {
 public:
  using HCDeviceAlto::HCDeviceAlto;
  bool OpenHandlesOnly() { return OpenHandles(); }
};

// A 65-byte packet: `head` from byte 0, zeros, then the check word bytes.
inline Bytes Packet(std::initializer_list<std::uint8_t> head, std::uint8_t check63,
                    std::uint8_t check64) {
  Bytes packet(kAltoPacketSize, 0);
  std::copy(head.begin(), head.end(), packet.begin());
  packet[63] = check63;
  packet[64] = check64;
  return packet;
}

inline constexpr std::uint32_t kAltoId = 0xFFFFFE00;

class AltoFixture : public ::testing::Test {
 protected:
  void SetUp() override { hidsim::Bus::Instance().Reset(); }

  void TearDown() override {
    alto.reset();
    EXPECT_EQ(hidsim::Bus::Instance().OpenHandleCount(), 0);
    EXPECT_TRUE(hidsim::Bus::Instance().Violations().empty());
    if (model && expectCleanWire) {
      for (const std::string& v : model->Violations()) ADD_FAILURE() << "keyboard saw: " << v;
    }
    hidsim::Bus::Instance().Reset();
    device.reset();
    model.reset();
  }

  // Plugs an emulated Alto and makes a driver object for it, not yet opened.
  void Plug(hidsim::AltoModel::Config config = {}, DriverSettings settings = QuickSettings()) {
    if (device) {
      alto.reset();
      hidsim::Bus::Instance().Unplug(device);
    }
    model = std::make_shared<hidsim::AltoModel>(std::move(config));
    device = hidsim::MakeAltoDevice(0, model);
    hidsim::Bus::Instance().Plug(device);
    path = device->Interfaces()[0].path;
    hid_device_info record{};
    record.path = path.data();
    record.vendor_id = device->Interfaces()[0].vendorId;
    record.product_id = device->Interfaces()[0].productId;
    alto = std::make_unique<TestAlto>(record, kAltoId, settings);
  }

  // Plugs and opens: unlocked, version and layout read.
  void PlugOpen(hidsim::AltoModel::Config config = {}, DriverSettings settings = QuickSettings()) {
    Plug(std::move(config), settings);
    ASSERT_TRUE(alto->Open());
    Mark();
  }

  static DriverSettings QuickSettings() {
    DriverSettings settings;
    settings.altoFirmwarePause = std::chrono::milliseconds(0);
    return settings;
  }

  // Reports and reads from here on.
  void Mark() {
    logMark = device->Log().size();
    readMark = device->CallCount(hidsim::Call::GetFeatureReport);
    sendMark = device->CallCount(hidsim::Call::SendFeatureReport);
  }

  // Feature reports sent to the keyboard since Mark().
  std::vector<Bytes> Sent() const {
    std::vector<Bytes> sent;
    const auto log = device->Log();
    for (std::size_t i = logMark; i < log.size(); ++i) {
      if (log[i].call == hidsim::Call::SendFeatureReport && log[i].toDevice) {
        sent.push_back(log[i].bytes);
      }
    }
    return sent;
  }
  int Sends() const { return device->CallCount(hidsim::Call::SendFeatureReport) - sendMark; }
  int Reads() const { return device->CallCount(hidsim::Call::GetFeatureReport) - readMark; }

  // Runs one request through the driver.
  PipeResponse Request(std::uint16_t kind, std::uint8_t command, const Bytes& arguments = {}) {
    Bytes bytes = {0x00,
                   0xFE,
                   0xFF,
                   0xFF,
                   static_cast<std::uint8_t>(kind),
                   static_cast<std::uint8_t>(kind >> 8),
                   command};
    bytes.insert(bytes.end(), arguments.begin(), arguments.end());
    auto request = ParseRequest(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    EXPECT_TRUE(request);
    PipeResponse response;
    if (request) alto->HandleRequest(*request, response);
    return response;
  }

  static Bytes ResponseBytes(const PipeResponse& response) {
    const auto bytes = response.Bytes();
    return Bytes(bytes.begin(), bytes.end());
  }

  // The response header of this device with a status.
  Bytes Header(std::uint8_t status) const {
    return {0x00,
            0xFE,
            0xFF,
            0xFF,
            static_cast<std::uint8_t>(alto->productId),
            static_cast<std::uint8_t>(alto->productId >> 8),
            status};
  }

 public:
  std::shared_ptr<hidsim::AltoModel> model;
  std::shared_ptr<hidsim::Device> device;
  std::string path;
  std::unique_ptr<TestAlto> alto;
  bool expectCleanWire = true;
  std::size_t logMark = 0;
  int readMark = 0;
  int sendMark = 0;
};

}  // namespace halcy::alto_test
