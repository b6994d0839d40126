#pragma once

#include <hidapi.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>

#include "devices/basso/basso_reports.h"
#include "devices/driver_settings.h"
#include "devices/hc_device.h"
#include "wire/pipe_message.h"

namespace halcy {

inline constexpr DeviceType DeviceTypeBasso = 2;

// The Basso's rows and factory, for the model list.
const ModelDescriptor& BassoDescriptor();

// Pauses of the Basso driver; tests make them short.
struct BassoTiming {
  // After each report when there is no read interface, and after a failed
  // acknowledge read.
  std::chrono::milliseconds reportPause{7};
  // Longest single wait for an acknowledge before the stop flag is looked at
  // again. A keyboard that answers never notices it.
  std::chrono::milliseconds ackReadSlice{100};
};

// The Basso keyboard: command reports on the write interface, acknowledges
// from the read interface, per-key tables kept here and uploaded in chunks.
class HCDeviceBasso : public HCDevice {
 public:
  HCDeviceBasso(const hid_device_info& recordA, const hid_device_info& recordB, std::uint32_t id,
                const DriverSettings& settings = {}, BassoTiming timing = {});

  std::uint8_t KeyIndex(std::uint8_t keyCode) const override;
  ~HCDeviceBasso() override;
  bool Open() override;
  void HandleRequest(const PipeRequest& request, PipeResponse& response) override;

  // Writes one report and waits for its acknowledge: 0 when accepted, -1
  // otherwise. `accepted`, when given, receives the acknowledge that accepted
  // it.
  int SendReport(std::uint8_t command, std::span<const std::uint8_t> arguments,
                 basso::Ack* accepted = nullptr);
  // Judges `ack`, reading on while the keyboard says "not yet" (until the
  // report's bound); `ack` ends as the last acknowledge read. True when
  // accepted.
  bool CheckAck(basso::Ack& ack, std::uint8_t command);

  int QueryInfo();
  int SelectProfile(std::uint8_t profile);
  int SetKeyColorNow(std::uint8_t keyIndex, const basso::Color& color);
  int SetKeyEffectNow(std::uint8_t keyIndex, std::uint8_t effectCode);
  // 0x0D, 0x0E or 0x0F: three chunks.
  int UploadTable(const basso::ByteTable& table, std::uint8_t command);
  // 0x09 or 0x0A: eight chunks of the colour planes.
  int UploadColors(const basso::ColorTable& colors, std::uint8_t command);
  // All five tables, secondary ones first.
  int CommitTables();

  std::uint8_t activeProfile = 6;
  basso::ColorTable primaryColors{};
  basso::ColorTable secondaryColors{};
  basso::ByteTable primaryEffects{};
  basso::ByteTable secondaryEffects{};
  // Zeros until a client sets them, so a commit never sends stray bytes.
  basso::ByteTable secondaryParams{};

 private:
  using Clock = std::chrono::steady_clock;

  int WriteReport(const basso::Report& report);
  // One acknowledge from the read interface, waited for in slices until the
  // report's bound. -1 when the read fails, the bound passes or the service
  // stops while the keyboard stays silent.
  int ReadAck(basso::Ack& ack);
  // Throws away acknowledges left from an earlier report, so that none is
  // taken for the next one's.
  void DrainStaleAcks();
  // CheckAck within the bound of the report being sent.
  bool JudgeAcks(basso::Ack& ack, std::uint8_t command);
  int UploadChunks(std::span<const std::uint8_t> stream, std::size_t chunks, std::uint8_t command);
  bool Stopping() const;
  void Pause() const;

  std::shared_ptr<const std::atomic<bool>> stopping_;
  std::chrono::milliseconds ackTimeout_;
  BassoTiming timing_;
  Clock::time_point ackDeadline_{};
  // An acknowledge may still be on its way or queued: a read failed or timed
  // out, or what came was not the acknowledge expected.
  bool outOfStep_ = false;
};

}  // namespace halcy
