#pragma once
// An HCDeviceCorvo on an emulated Corvo, and the helpers the tests share.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvo/corvo_model.h"
#include "devices/corvo/hc_device_corvo.h"
#include "halcy/settings.h"
#include "hidsim.h"
#include "wire/pipe_message.h"

namespace halcy::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kCorvoId = 0xFFFFFE07;

// A request as a client writes it: device id, kind, command, arguments.
inline std::unique_ptr<PipeRequest> MakeRequest(std::uint16_t kind, std::uint8_t command,
                                                const Bytes& arguments) {
  Bytes bytes(7);
  WriteLe32(bytes.data(), kCorvoId);
  WriteLe16(bytes.data() + 4, kind);
  bytes[6] = command;
  bytes.insert(bytes.end(), arguments.begin(), arguments.end());
  return ParseRequest(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// A response's bytes, to compare with literal arrays.
inline Bytes BytesOf(const PipeResponse& response) {
  auto bytes = response.Bytes();
  return Bytes(bytes.begin(), bytes.end());
}

// The 7-byte header every Corvo response starts with.
inline Bytes ReplyHeader(std::uint8_t status) {
  Bytes header(7);
  WriteLe32(header.data(), kCorvoId);
  WriteLe16(header.data() + 4, settings::kProductIdCorvo);
  header[6] = status;
  return header;
}

class CorvoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hidsim::Bus::Instance().Reset();
    hidsim::Bus::Instance().Plug(device_);
    path_ = device_->Interfaces()[hidsim::CorvoModel::kControlInterface].path;
    record_.path = path_.data();
    record_.vendor_id = device_->Interfaces()[1].vendorId;
    record_.product_id = device_->Interfaces()[1].productId;
  }
  void TearDown() override {
    corvo_.reset();
    EXPECT_EQ(hidsim::Bus::Instance().OpenHandleCount(), 0);
    EXPECT_TRUE(hidsim::Bus::Instance().Violations().empty());
    hidsim::Bus::Instance().Reset();
  }

  // A driver that has opened the keyboard; the log starts empty after it.
  HCDeviceCorvo& OpenCorvo() {
    corvo_ = MakeCorvo();
    EXPECT_TRUE(corvo_->Open());
    Forget();
    return *corvo_;
  }
  // Starts the log, the frame list and the call counts afresh.
  void Forget() {
    device_->ClearLog();
    model_->ClearFrames();
    sendsBefore_ = device_->CallCount(hidsim::Call::SendFeatureReport);
    fetchesBefore_ = device_->CallCount(hidsim::Call::GetFeatureReport);
  }
  int Sends() const { return device_->CallCount(hidsim::Call::SendFeatureReport) - sendsBefore_; }
  int Fetches() const {
    return device_->CallCount(hidsim::Call::GetFeatureReport) - fetchesBefore_;
  }
  std::unique_ptr<HCDeviceCorvo> MakeCorvo() {
    return std::make_unique<HCDeviceCorvo>(record_, kCorvoId, DriverSettings{});
  }

  PipeResponse Run(std::uint16_t kind, std::uint8_t command, const Bytes& arguments) {
    PipeResponse response;
    corvo_->HandleRequest(*MakeRequest(kind, command, arguments), response);
    return response;
  }

  // The feature reports sent to the keyboard, in order.
  std::vector<Bytes> SentReports() const {
    std::vector<Bytes> reports;
    for (const hidsim::Report& r : device_->Log()) {
      if (r.call == hidsim::Call::SendFeatureReport && r.toDevice) reports.push_back(r.bytes);
    }
    return reports;
  }

  std::shared_ptr<hidsim::CorvoModel> model_ = std::make_shared<hidsim::CorvoModel>();
  std::shared_ptr<hidsim::Device> device_ = hidsim::MakeCorvoDevice(0, model_);
  std::string path_;
  hid_device_info record_{};
  std::unique_ptr<HCDeviceCorvo> corvo_;
  int sendsBefore_ = 0;
  int fetchesBefore_ = 0;
};

}  // namespace halcy::testing
