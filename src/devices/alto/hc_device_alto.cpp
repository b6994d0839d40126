/*
 * Opens the keyboard and answers client requests, mostly by passing them on through Transfer. Open
 * must succeed first: it unlocks the keyboard and stores the version and layout bytes that
 * HandleSetKey later uses to adapt lighting data. HandleRequest finds a command's row in the table
 * and runs its handler, which returns a status and perhaps a view of reply bytes. Some of those
 * views point into members of this object, so they hold only until the next exchange or firmware
 * request overwrites them.
 */
#include "devices/alto/hc_device_alto.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "devices/alto/alto_tables.h"
#include "firmware/check_word.h"
#include "halcy/settings.h"

namespace halcy {

// The class decides what Transfer waits for: Data means an acknowledgement and then a data reply,
// Acknowledge and Unlock the acknowledgement alone, and NoReply nothing. Unlock also restarts the
// sequence numbers. A Refused command fails before anything is sent. Numbers from 1 to 45 without
// a case of their own, such as 8, 9 and 40, are acknowledged; 0 and 46 are refused.
AltoCommandClass ClassifyAltoCommand(int command) {
  switch (command) {
    case 2:
    case 4:
    case 6:
    case 13:
    case 15:
    case 17:
    case 26:
    case 27:
    case 28:
    case 30:
    case 31:
    case 32:
    case 39:
    case 41:
    case 42:
      return AltoCommandClass::Data;
    case 43:
    case 44:
    case 45:
      return AltoCommandClass::NoReply;
    case 19:
      return AltoCommandClass::Unlock;
    case 20:
    case 21:
    case 33:
    case 34:
      return AltoCommandClass::Refused;
    default:
      return command >= 1 && command <= 45 ? AltoCommandClass::Acknowledge
                                           : AltoCommandClass::Refused;
  }
}

std::array<std::uint8_t, kAltoUnlockCodeSize> AltoUnlockCode() {
  static_assert(sizeof settings::kAltoUnlockCode == kAltoUnlockCodeSize);
  std::array<std::uint8_t, kAltoUnlockCodeSize> code{};
  std::copy(std::begin(settings::kAltoUnlockCode), std::end(settings::kAltoUnlockCode),
            code.begin());
  return code;
}

HCDeviceAlto::HCDeviceAlto(const hid_device_info& record, std::uint32_t id, DriverSettings settings)
    : HCDevice(record, id, DeviceTypeAlto), settings_(std::move(settings)) {}

// No key has an index here; command 40 takes its key index from the request instead.
std::uint8_t HCDeviceAlto::KeyIndex(std::uint8_t) const { return kNoKey; }

// ---- Open and commands ----

bool HCDeviceAlto::Open() {
  OpenHandles();
  // Only the read handle is tested here. A missing write handle makes the first Transfer fail, so
  // Open still returns false.
  if (!readDevice) return false;
  const auto unlock = AltoUnlockCode();
  if (Transfer(kAltoCommandUnlock, unlock.data(), unlock.size()) != 0) return false;
  if (Transfer(kAltoCommandVersion, nullptr, 0) != 0) return false;
  // The reply's data starts at byte 4. It has to be copied out now, because the next Transfer
  // clears replyPacket before it sends.
  versionBytes[0] = replyPacket[4];
  versionBytes[1] = replyPacket[5];
  versionBytes[2] = replyPacket[6];
  layoutCode = replyPacket[7];
  return true;
}

std::span<const HCDeviceAlto::Row> HCDeviceAlto::Commands() {
  // The firmware request reads its own path length; command 40 also needs
  // bytes 11-28 when the levels are rescaled. The base answers command 47.
  static constexpr Row kCommands[] = {
      {kCommandAltoFirmware, Accepts::Command, Scope::Device, 0,
       &HCDeviceAlto::HandleFirmwareRequest},
      {kCommandAltoLighting, Accepts::Either, Scope::Device, 10, &HCDeviceAlto::HandleSetKey},
      {kCommandAltoRead1, Accepts::Either, Scope::Device, 7, &HCDeviceAlto::HandleReadCommand},
      {kCommandAltoRead2, Accepts::Either, Scope::Device, 7, &HCDeviceAlto::HandleReadCommand},
      {kCommandAltoSend1, Accepts::Either, Scope::Device, 7, &HCDeviceAlto::HandleNoReplyCommand},
      {kCommandAltoSend2, Accepts::Either, Scope::Device, 7, &HCDeviceAlto::HandleNoReplyCommand},
      {kCommandAltoSend3, Accepts::Either, Scope::Device, 7, &HCDeviceAlto::HandleNoReplyCommand},
      {kCommandAltoCredits, Accepts::Either, Scope::Device, 7, &HCDeviceAlto::HandleCredits},
      {kCommandIdentify, Accepts::Either, Scope::Device, 7, nullptr},
  };
  return kCommands;
}

void HCDeviceAlto::HandleRequest(const PipeRequest& request, PipeResponse& response) {
  // A command the table does not know gets no reply.
  static constexpr Refusal kRefusal = {false, StatusDeviceError};
  // The row for kCommandIdentify has a null handler, so Dispatch must answer it without calling
  // this lambda.
  Dispatch(Commands(), kRefusal, request, response,
           [&](const Row& row, std::uint8_t) { return (this->*row.handler)(request); });
}

RowReply HCDeviceAlto::HandleCredits(const PipeRequest&) { return {StatusData, CreditsList()}; }

namespace {

// Gives 0 for a request shorter than the header, where the unsigned subtraction would wrap to a
// huge count.
std::size_t ArgumentCount(const PipeRequest& request) {
  return request.Has(kHeaderSize, 0) ? request.length - kHeaderSize : 0;
}

// Request offsets of the six levels that firmware 7.3.248 rescales.
constexpr std::size_t kRescaledOffsets[] = {11, 13, 17, 21, 23, 27};
// These offsets count from the start of the request, like kRescaledOffsets; the at helper in
// HandleSetKey subtracts the header size.
constexpr std::size_t kSetKeySelector = 7;
constexpr std::size_t kSetKeyFixed = 8;
constexpr std::size_t kSetKeyIndex = 9;

}  // namespace

RowReply HCDeviceAlto::HandleSetKey(const PipeRequest& request) {
  const bool rescale = NeedsLevelRescale(versionBytes);
  // The last level occupies bytes 27 and 28, so rescaling needs 29 bytes; otherwise the key index
  // at byte 9 is the last one needed, which makes 10. The sum relies on the largest offset
  // standing last in kRescaledOffsets.
  const std::size_t needed = rescale ? kRescaledOffsets[5] + 2 : kSetKeyIndex + 1;
  const std::size_t count = ArgumentCount(request);
  // Too short for the bytes we read or change, or too long for the packet:
  // nothing goes to the keyboard.
  if (!request.Has(0, needed) || count > kAltoDataSize) return {StatusDeviceError};
  // The changes are made in this copy, so the client's request keeps its own selector and levels.
  std::array<std::uint8_t, kAltoDataSize> data{};
  std::memcpy(data.data(), request.bytes.get() + kHeaderSize, count);
  auto at = [&](std::size_t requestOffset) -> std::uint8_t& {
    return data[requestOffset - kHeaderSize];
  };
  at(kSetKeySelector) = TranslateSelector(layoutCode, at(kSetKeySelector), at(kSetKeyIndex));
  at(kSetKeyFixed) = 1;
  if (rescale) {
    for (std::size_t offset : kRescaledOffsets) {
      // Each level is a 16-bit little-endian value replaced in place: 255, stored as FF 00,
      // becomes 3200, stored as 80 0C.
      WriteLe16(&at(offset), RescaleLevel(ReadLe16(&at(offset))));
    }
  }
  const int result = Transfer(kCommandAltoLighting, data.data(), count);
  return {result == 0 ? StatusDone : StatusDeviceError};
}

RowReply HCDeviceAlto::HandleReadCommand(const PipeRequest& request) {
  // Arguments in the request are ignored. The returned span looks straight into replyPacket, so
  // the response must be finished before another Transfer runs.
  if (Transfer(request.command, nullptr, 0) != 0) return {StatusDeviceError};
  return {StatusData, std::span<const std::uint8_t>(replyPacket).subspan(4, kAltoDataSize)};
}

RowReply HCDeviceAlto::HandleNoReplyCommand(const PipeRequest& request) {
  const std::size_t count = ArgumentCount(request);
  if (count > kAltoDataSize) return {StatusDeviceError};
  std::array<std::uint8_t, kAltoDataSize> data{};
  if (count) std::memcpy(data.data(), request.bytes.get() + kHeaderSize, count);
  // The data pointer is passed even when count is 0, which makes Transfer zero the data field; a
  // null pointer would repeat the previous packet's bytes. No reply is read for these commands, so
  // StatusDone does not show that the keyboard accepted the setting.
  const int result = Transfer(request.command, data.data(), count);
  return {result == 0 ? StatusDone : StatusDeviceError};
}

RowReply HCDeviceAlto::HandleFirmwareRequest(const PipeRequest& request) {
  constexpr std::size_t kPathLengthOffset = 7;
  constexpr std::size_t kPathOffset = 8;
  // This result stands when the length byte does not match or the path contains a zero byte.
  std::uint8_t result = FirmwareBadPath;
  if (request.Has(kPathLengthOffset) &&
      request.At(kPathLengthOffset) == request.length - kPathOffset) {
    const char* chars = reinterpret_cast<const char*>(request.bytes.get() + kPathOffset);
    const std::size_t n = request.At(kPathLengthOffset);
    // A zero byte would cut the path short and open some other file.
    if (!std::memchr(chars, 0, n)) {
      try {
        const std::string path(chars, n);
        // In the service the file has been read with the client's rights;
        // the path is opened here only when the driver is used on its own.
        if (request.clientFile) {
          result = UpdateFirmware(*request.clientFile);
        } else if (std::FILE* file = std::fopen(path.c_str(), "r")) {
          std::fclose(file);
          result = UpdateFirmware(path.c_str());
        } else {
          result = FirmwareCannotOpen;
        }
      } catch (const std::bad_alloc&) {
        result = FirmwareNoMemory;
      }
    }
  }
  // The reply span points at this member, since a local variable would be gone by the time the
  // response is built. Failures are also sent with StatusResult; only the byte tells them apart.
  firmwareReply_ = result;
  return {StatusResult, std::span<const std::uint8_t>(&firmwareReply_, 1)};
}

}  // namespace halcy
