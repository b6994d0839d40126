#pragma once
// An emulated Basso on the bus and a driver object pointed at its two
// interfaces, with pauses made short.

#include <gtest/gtest.h>
#include <hidapi.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "basso/basso_model.h"
#include "devices/basso/hc_device_basso.h"
#include "halcy/settings.h"
#include "hidsim.h"
#include "registry/device_registry.h"

namespace halcy::testing {

using Bytes = std::vector<std::uint8_t>;

// A 65-byte report: the given leading bytes, then zeros.
inline Bytes R(std::initializer_list<std::uint8_t> head) {
  Bytes report(head);
  report.resize(basso::kReportSize, 0x00);
  return report;
}

// The report command (byte 2) of every report.
inline Bytes CommandsOf(const std::vector<Bytes>& reports) {
  Bytes commands;
  for (const Bytes& r : reports) commands.push_back(r.size() > 2 ? r[2] : 0);
  return commands;
}

inline Bytes Repeat(std::uint8_t command, int count) { return Bytes(count, command); }

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The driver's colour table in the emulated keyboard's layout (key by key).
inline std::vector<std::uint8_t> Flat(const basso::ColorTable& colors) {
  std::vector<std::uint8_t> flat;
  for (const auto& c : colors) flat.insert(flat.end(), c.begin(), c.end());
  return flat;
}

template <std::size_t N>
std::vector<std::uint8_t> Flat(const std::array<std::uint8_t, N>& table) {
  return {table.begin(), table.end()};
}

inline constexpr BassoTiming kQuickTiming{std::chrono::milliseconds(0),
                                          std::chrono::milliseconds(1)};

class BassoFixture : public ::testing::Test {
 protected:
  void SetUp() override { hidsim::Bus::Instance().Reset(); }
  void TearDown() override {
    driver_.reset();
    EXPECT_EQ(hidsim::Bus::Instance().OpenHandleCount(), 0);
    EXPECT_TRUE(hidsim::Bus::Instance().Violations().empty());
    hidsim::Bus::Instance().Reset();
  }

 public:
  // Plugs the keyboard and makes (but does not open) the driver.
  HCDeviceBasso& Plug(hidsim::BassoOptions options = {}, DriverSettings settings = {},
                      BassoTiming timing = kQuickTiming) {
    device_ = hidsim::MakeBassoDevice(0, options);
    hidsim::Bus::Instance().Plug(device_);
    hid_device_info a{};
    hid_device_info b{};
    a.path = readPath_.data();
    b.path = writePath_.data();
    a.vendor_id = b.vendor_id = halcy::settings::kVendorId;
    a.product_id = b.product_id = halcy::settings::kProductIdBasso;
    driver_ = std::make_unique<HCDeviceBasso>(a, b, kFirstDeviceId, settings, timing);
    return *driver_;
  }

  // Plugs, opens, and forgets what Open sent.
  HCDeviceBasso& PlugOpen(hidsim::BassoOptions options = {}) {
    HCDeviceBasso& driver = Plug(options);
    EXPECT_TRUE(driver.Open());
    device_->ClearLog();
    return driver;
  }

  hidsim::BassoModel& model() { return device_->ModelAs<hidsim::BassoModel>(); }
  // The reports the driver wrote, in order.
  std::vector<Bytes> Sent() {
    std::vector<Bytes> sent;
    for (const hidsim::Report& r : device_->Log()) {
      if (r.call == hidsim::Call::Write && r.toDevice) sent.push_back(r.bytes);
    }
    return sent;
  }

  std::string readPath_ = "hidsim/basso/0/2";
  std::string writePath_ = "hidsim/basso/0/1";
  std::shared_ptr<hidsim::Device> device_;
  std::unique_ptr<HCDeviceBasso> driver_;
};

}  // namespace halcy::testing
