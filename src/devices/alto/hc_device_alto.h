#pragma once

#include <hidapi.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "devices/alto/alto_firmware.h"
#include "devices/command_table.h"
#include "devices/driver_settings.h"
#include "devices/hc_device.h"
#include "wire/pipe_message.h"

namespace halcy {

inline constexpr DeviceType DeviceTypeAlto = 1;

// The Alto's rows and factory, for the model list.
const ModelDescriptor& AltoDescriptor();

inline constexpr std::size_t kAltoPacketSize = 65;
inline constexpr std::size_t kAltoDataSize = 59;
inline constexpr std::size_t kAltoUnlockCodeSize = 33;

// Packet bytes 2 of a reply.
inline constexpr std::uint8_t kAltoReplyAcknowledge = 20;
inline constexpr std::uint8_t kAltoReplyData = 21;

// Transfer results besides 0 (done).
inline constexpr int kTransferNotDone = 1;
inline constexpr int kTransferGone = -19;

// lastReplyError values.
inline constexpr int kReplyAccepted = 0;
inline constexpr int kReplyWrongKind = 2;
inline constexpr int kReplyWrongSequence = 3;
inline constexpr int kReplyStatusNotZero = 4;

inline constexpr std::uint8_t kAltoCommandUnlock = 19;
inline constexpr std::uint8_t kAltoCommandVersion = 17;
inline constexpr std::uint8_t kAltoCommandFirmwareHeader = 8;
inline constexpr std::uint8_t kAltoCommandFirmwareBlock = 9;
inline constexpr std::uint8_t kAltoRequestFirmwareUpdate = kCommandAltoFirmware;

inline constexpr std::uint8_t kFirstFirmwareStamp = 160;
inline constexpr std::uint8_t kLastFirmwareStamp = 163;

// How Transfer treats a command number.
enum class AltoCommandClass {
  Refused,      // result 1, nothing sent
  Acknowledge,  // an acknowledge answers it
  Unlock,       // acknowledge only; the sequence counter restarts afterwards
  Data,         // acknowledge, data reply, then our acknowledge packet
  NoReply,      // nothing is read back
};
AltoCommandClass ClassifyAltoCommand(int command);

// The unlock code sent with command 19: 32 characters and a zero byte.
std::array<std::uint8_t, kAltoUnlockCodeSize> AltoUnlockCode();

// The Alto keyboard: one HID interface, driven by feature reports only.
class HCDeviceAlto : public HCDevice {
 public:
  HCDeviceAlto(const hid_device_info& record, std::uint32_t id, DriverSettings settings = {});

  std::uint8_t KeyIndex(std::uint8_t keyCode) const override;
  bool Open() override;
  void HandleRequest(const PipeRequest& request, PipeResponse& response) override;

  // One exchange with the keyboard: 0 done, 1 not done, -19 keyboard gone.
  // `length` may not exceed the 59-byte data field; a longer block is
  // refused before anything is sent or counted.
  int Transfer(int command, const std::uint8_t* data, std::size_t length);

  // Flashes the Intel HEX file at `path`; one of the FirmwareResult bytes.
  std::uint8_t UpdateFirmware(const char* path);
  // The same for a file the service has read on the client's behalf.
  std::uint8_t UpdateFirmware(const ClientFile& file);

  bool ackAccepted = false;
  bool dataAccepted = false;
  bool expectsData = false;
  bool expectsReply = false;
  std::uint8_t sequence = 0;
  std::array<std::uint8_t, kAltoPacketSize> requestPacket{};
  std::array<std::uint8_t, kAltoPacketSize> replyPacket{};
  std::int32_t lastReplyError = kReplyAccepted;
  std::uint8_t firmwareStamp = kFirstFirmwareStamp;

 private:
  using Clock = std::chrono::steady_clock;
  // What one Transfer carries across its attempts.
  struct TransferState {
    int result = kTransferNotDone;
    bool wantData = false;
    bool dataSeen = false;
    Clock::time_point deadline;
    bool timedOut = false;  // the bound ran out; nothing more is waited for
    bool Expired() const;
  };

  // Advances the counter and writes the packet; false for a refused command.
  bool PrepareCommandPacket(int command, const std::uint8_t* data, std::size_t length);
  // Each returns false when the keyboard is gone.
  bool ReadAcknowledgePhase(TransferState& state);
  bool ReadDataPhase(TransferState& state);
  bool SendFinalAcknowledge();
  void StoreRequestCheckWord();
  // hid_send_feature_report of requestPacket; false when the keyboard is gone.
  bool SendRequestPacket();
  // hid_get_feature_report into a cleared replyPacket; false when the
  // keyboard is gone. A read that fails otherwise, or is not started or ends
  // past the bound, leaves the buffer cleared (a data reply excepted).
  bool ReadReplyPacket(TransferState& state);

  using Handler = RowReply (HCDeviceAlto::*)(const PipeRequest& request);
  using Row = CommandRow<Handler>;
  static std::span<const Row> Commands();

  RowReply HandleFirmwareRequest(const PipeRequest& request);
  std::uint8_t FlashImage(const HexReadResult& read, FirmwareImage& image);
  RowReply HandleSetKey(const PipeRequest& request);
  RowReply HandleReadCommand(const PipeRequest& request);
  RowReply HandleNoReplyCommand(const PipeRequest& request);
  RowReply HandleCredits(const PipeRequest& request);

  // Waits out the pause before the first block; false when the service
  // began to stop meanwhile.
  bool FirmwarePause();
  bool Stopping() const;

  DriverSettings settings_;
  // The firmware request's result byte, held until its reply is written.
  std::uint8_t firmwareReply_ = FirmwareFlashed;
};

}  // namespace halcy
