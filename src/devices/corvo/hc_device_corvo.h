#pragma once

#include <hidapi.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "devices/command_table.h"
#include "devices/corvo/corvo_frames.h"
#include "devices/driver_settings.h"
#include "devices/hc_device.h"
#include "wire/pipe_message.h"

namespace halcy {

inline constexpr DeviceType DeviceTypeCorvo = 3;

// The Corvo's rows and factory, for the model list.
const ModelDescriptor& CorvoDescriptor();

// The Corvo keyboard: frames cut into 8-byte feature reports, answered by
// checked reply frames.
class HCDeviceCorvo : public HCDevice {
 public:
  static constexpr std::size_t kReplyAreaSize = 256;
  // Key indexes run from 0 to 130.
  static constexpr std::size_t kKeyIndexCount = 131;
  using ReplyArea = std::array<std::uint8_t, kReplyAreaSize>;

  // The Corvo never pauses between reports; it takes only its bound from the
  // settings.
  HCDeviceCorvo(const hid_device_info& record, std::uint32_t id, const DriverSettings& settings);

  std::uint8_t KeyIndex(std::uint8_t keyCode) const override;
  ~HCDeviceCorvo() override;
  bool Open() override;
  void HandleRequest(const PipeRequest& request, PipeResponse& response) override;

  // Sends the frame and, given a reply area, collects and checks the reply.
  // 0 on success, -1 on failure.
  int ExchangeFrame(std::span<const std::uint8_t> frame, ReplyArea* reply);
  // True when the reply frame is well formed and accepted.
  static bool CheckReply(std::span<const std::uint8_t> reply, std::uint8_t expectedGroup);
  // Reads the firmware version into versionBytes[0] and [1]. 0 or -1.
  int QueryVersion();
  // Stores the key's colour and lights the key with it. 0 or -1.
  int SetKeyColor(std::uint8_t c1, std::uint8_t c2, std::uint8_t c3, std::uint8_t keyIndex);

  // The colour last stored for each key index, in client order.
  std::array<corvo::Color, kKeyIndexCount> primaryColors{};

 private:
  using Clock = std::chrono::steady_clock;
  using Report = std::array<std::uint8_t, corvo::kReportSize>;

  bool Expired() const;
  // One report each way; -1 on failure or once the exchange's bound passed.
  int SendReport(const Report& report);
  int FetchReport(Report& report);
  int SendFrameReports(std::span<const std::uint8_t> frame);
  int CollectReply(ReplyArea& reply);
  // Brings the keyboard's frame reader back to the start of a frame after a
  // frame that failed part-way.
  void Resynchronise();
  int Exchange(const corvo::Frame& frame);

  // A command's work once its key is known: 0 or -1.
  using Handler = int (*)(HCDeviceCorvo& device, const PipeRequest& request, std::uint8_t keyIndex);
  using Row = CommandRow<Handler>;
  static std::span<const Row> Commands();

  std::chrono::milliseconds exchangeTimeout_;
  Clock::time_point deadline_{};
  // A frame failed while being sent; the keyboard may hold part of it.
  bool outOfStep_ = false;
};

}  // namespace halcy
