#include "devices/basso/hc_device_basso.h"

#include <algorithm>
#include <array>
#include <thread>

#include "devices/hid_errors.h"

namespace halcy {

using basso::Ack;
using basso::AckVerdict;
using basso::Report;

namespace {

// Key code -> key index; codes at or past the end have no key.
constexpr std::array<std::uint8_t, 118> kKeyMap = {
    255, 45,  27,  18,  9,   14,  0,   5,   90,  95,  77,  63,  68,  54,  59,  99,  //
    104, 111, 120, 129, 46,  37,  28,  19,  10,  15,  1,   6,   91,  96,  81,  72,  //
    64,  60,  61,  105, 106, 102, 110, 128, 119, 47,  38,  29,  20,  11,  16,  2,   //
    92,  82,  87,  73,  65,  69,  56,  101, 103, 100, 142, 115, 133, 124, 48,  39,  //
    30,  21,  25,  12,  3,   93,  83,  84,  74,  66,  58,  139, 112, 130, 49,  31,  //
    33,  24,  22,  13,  4,   94,  85,  86,  76,  70,  135, 136, 109, 127, 121, 50,  //
    41,  32,  23,  88,  79,  78,  67,  140, 137, 138, 141, 132, 36,  42,  123, 51,  //
    117, 126, 131, 118, 57,  40,
};

constexpr basso::Color kDefaultColor = {0x00, 0xFF, 0x00};
constexpr std::uint8_t kOpenProfile = 6;

}  // namespace

HCDeviceBasso::HCDeviceBasso(const hid_device_info& recordA, const hid_device_info& recordB,
                             std::uint32_t id, const DriverSettings& settings, BassoTiming timing)
    : HCDevice(recordA, recordB, id, DeviceTypeBasso),
      stopping_(settings.stopping),
      ackTimeout_(settings.bassoAckTimeout),
      timing_(timing) {}

HCDeviceBasso::~HCDeviceBasso() = default;

std::uint8_t HCDeviceBasso::KeyIndex(std::uint8_t keyCode) const {
  return keyCode < kKeyMap.size() ? kKeyMap[keyCode] : kNoKey;
}

bool HCDeviceBasso::Stopping() const {
  return stopping_ != nullptr && stopping_->load(std::memory_order_relaxed);
}

void HCDeviceBasso::Pause() const {
  if (timing_.reportPause.count() > 0) std::this_thread::sleep_for(timing_.reportPause);
}

int HCDeviceBasso::WriteReport(const Report& report) {
  if (writeDevice == nullptr || gone) return -1;
  ClearSystemError();
  const int written = hid_write(writeDevice, report.data(), report.size());
  if (written < 0) {
    NoteFailure();
    return -1;
  }
  return HandleHasError(writeDevice) ? -1 : 0;
}

int HCDeviceBasso::ReadAck(Ack& ack) {
  for (;;) {
    ack.fill(0);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(ackDeadline_ - Clock::now());
    if (left.count() <= 0) {
      outOfStep_ = true;
      return -1;
    }
    const auto slice = std::clamp(left, std::chrono::milliseconds(1), timing_.ackReadSlice);
    ClearSystemError();
    const int got =
        hid_read_timeout(readDevice, ack.data(), ack.size(), static_cast<int>(slice.count()));
    if (got < 0 || (got > 0 && HandleHasError(readDevice))) {
      // A removed device shows in the read's own error or in a second look.
      if (!NoteFailure() && HandleVanished(readDevice)) gone = true;
      outOfStep_ = true;
      Pause();
      return -1;
    }
    if (got > 0) return 0;
    if (Stopping()) {
      outOfStep_ = true;
      return -1;
    }
  }
}

void HCDeviceBasso::DrainStaleAcks() {
  Ack stale{};
  while (hid_read_timeout(readDevice, stale.data(), stale.size(), 0) > 0) {
  }
  outOfStep_ = false;
}

bool HCDeviceBasso::CheckAck(Ack& ack, std::uint8_t command) {
  ackDeadline_ = Clock::now() + ackTimeout_;
  return JudgeAcks(ack, command);
}

bool HCDeviceBasso::JudgeAcks(Ack& ack, std::uint8_t command) {
  for (;;) {
    switch (basso::JudgeAck(ack, command)) {
      case AckVerdict::Accepted:
        return true;
      case AckVerdict::Rejected:
        // It may have been an earlier report's; more may follow it.
        outOfStep_ = true;
        return false;
      case AckVerdict::NotYet:
        // As long as the keyboard keeps saying so, within the report's
        // bound; a keyboard stuck on "not yet" must not hold up a stop.
        if (Stopping() || ReadAck(ack) != 0) return false;
        break;
    }
  }
}

int HCDeviceBasso::SendReport(std::uint8_t command, std::span<const std::uint8_t> arguments,
                              Ack* accepted) {
  if (readDevice != nullptr && outOfStep_ && !gone) DrainStaleAcks();
  if (WriteReport(basso::BuildReport(command, arguments)) != 0) return -1;
  if (readDevice == nullptr) {
    Pause();
    return 0;
  }
  ackDeadline_ = Clock::now() + ackTimeout_;
  Ack ack{};
  if (ReadAck(ack) != 0) return -1;
  if (!JudgeAcks(ack, command)) return -1;
  if (accepted != nullptr) *accepted = ack;
  return 0;
}

int HCDeviceBasso::QueryInfo() {
  Ack ack{};
  if (SendReport(basso::QueryInfoReport, {}, &ack) != 0) return -1;
  // Without a read interface there is no acknowledge to take it from.
  if (readDevice != nullptr) versionBytes[0] = ack[basso::kAckVersionByte];
  return 0;
}

int HCDeviceBasso::SelectProfile(std::uint8_t profile) {
  const std::uint8_t arguments[] = {profile};
  return SendReport(basso::SelectProfileReport, arguments);
}

int HCDeviceBasso::SetKeyColorNow(std::uint8_t keyIndex, const basso::Color& color) {
  const std::uint8_t arguments[] = {activeProfile, 0x01, keyIndex, color[0], color[1], color[2]};
  return SendReport(basso::KeyColorNowReport, arguments);
}

int HCDeviceBasso::SetKeyEffectNow(std::uint8_t keyIndex, std::uint8_t effectCode) {
  const std::uint8_t arguments[] = {keyIndex, effectCode};
  return SendReport(basso::KeyEffectNowReport, arguments);
}

int HCDeviceBasso::UploadChunks(std::span<const std::uint8_t> stream, std::size_t chunks,
                                std::uint8_t command) {
  for (std::size_t n = 0; n < chunks; ++n) {
    const auto arguments = basso::MakeChunkArguments(activeProfile, n, stream);
    if (SendReport(command, arguments) != 0) return -1;
  }
  return 0;
}

int HCDeviceBasso::UploadTable(const basso::ByteTable& table, std::uint8_t command) {
  return UploadChunks(table, basso::kTableChunks, command);
}

int HCDeviceBasso::UploadColors(const basso::ColorTable& colors, std::uint8_t command) {
  const basso::ColorStream stream = basso::MakeColorStream(colors);
  return UploadChunks(stream, basso::kColorChunks, command);
}

int HCDeviceBasso::CommitTables() {
  if (UploadTable(secondaryParams, basso::SecondaryParamsReport) != 0) return -1;
  if (UploadTable(secondaryEffects, basso::SecondaryEffectsReport) != 0) return -1;
  if (UploadColors(secondaryColors, basso::SecondaryColorsReport) != 0) return -1;
  if (UploadTable(primaryEffects, basso::PrimaryEffectsReport) != 0) return -1;
  if (UploadColors(primaryColors, basso::PrimaryColorsReport) != 0) return -1;
  return 0;
}

bool HCDeviceBasso::Open() {
  // A missing read interface is no error: reports then go unacknowledged.
  if (!OpenHandles() || writeDevice == nullptr) return false;
  isOpen = true;
  QueryInfo();
  activeProfile = kOpenProfile;
  if (SelectProfile(kOpenProfile) != 0) return false;
  primaryColors.fill(kDefaultColor);
  secondaryColors.fill(kDefaultColor);
  primaryEffects.fill(0);
  secondaryEffects.fill(0);
  if (UploadTable(primaryEffects, basso::PrimaryEffectsReport) != 0) return false;
  if (UploadTable(secondaryEffects, basso::SecondaryEffectsReport) != 0) return false;
  return true;
}

}  // namespace halcy
