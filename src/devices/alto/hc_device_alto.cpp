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

std::uint8_t HCDeviceAlto::KeyIndex(std::uint8_t) const { return kNoKey; }

// ---- Transport ----

void HCDeviceAlto::StoreRequestCheckWord() {
  const std::uint16_t word = CheckWord(requestPacket.data() + 1, 62);
  requestPacket[63] = static_cast<std::uint8_t>(word);
  requestPacket[64] = static_cast<std::uint8_t>(word >> 8);
}

bool HCDeviceAlto::SendRequestPacket() {
  // errno is cleared first: a backend that fails without setting it must not
  // leave an old ENODEV behind to be read as a vanished keyboard.
  errno = 0;
  const int sent = hid_send_feature_report(writeDevice, requestPacket.data(), requestPacket.size());
  if (sent < 0 && errno == ENODEV) {
    gone = true;
    return false;
  }
  return true;
}

bool HCDeviceAlto::ReadReplyPacket() {
  replyPacket.fill(0);
  errno = 0;
  const int got = hid_get_feature_report(readDevice, replyPacket.data(), replyPacket.size());
  if (got < 0) {
    if (errno == ENODEV) {
      gone = true;
      return false;
    }
    // Whatever a failed read left behind is not a reply.
    replyPacket.fill(0);
  }
  return true;
}

int HCDeviceAlto::Transfer(int command, const std::uint8_t* data, std::size_t length) {
  if (length > kAltoDataSize) return kTransferNotDone;
  if (!isOpen || !writeDevice || !readDevice) return kTransferNotDone;
  if (!PrepareCommandPacket(command, data, length)) return kTransferNotDone;

  // Lives for the whole call, not reset between attempts.
  TransferState state;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (gone) return kTransferGone;
    if (!SendRequestPacket()) return kTransferGone;
    if (!expectsReply) {
      lastReplyError = kReplyAccepted;
      state.result = 0;
    } else {
      if (!ReadAcknowledgePhase(state)) return kTransferGone;
      if (!ReadDataPhase(state)) return kTransferGone;
    }
    if (lastReplyError == kReplyAccepted && ackAccepted && (!expectsData || dataAccepted)) break;
  }
  if (!state.dataSeen) return state.result;
  return SendFinalAcknowledge() ? 0 : kTransferGone;
}

bool HCDeviceAlto::PrepareCommandPacket(int command, const std::uint8_t* data, std::size_t length) {
  replyPacket.fill(0);
  sequence = static_cast<std::uint8_t>((sequence + 1) % 255);
  ackAccepted = false;
  dataAccepted = false;
  expectsData = false;
  expectsReply = true;
  lastReplyError = kReplyAccepted;
  requestPacket[0] = 0;
  requestPacket[1] = 0;
  requestPacket[2] = static_cast<std::uint8_t>(command);
  requestPacket[3] = sequence;

  const AltoCommandClass kind = ClassifyAltoCommand(command);
  if (kind == AltoCommandClass::Refused) return false;
  if (kind == AltoCommandClass::Data) expectsData = true;
  if (kind == AltoCommandClass::NoReply) expectsReply = false;
  // The packet keeps the number just written; the next command carries 1.
  if (kind == AltoCommandClass::Unlock) sequence = 0;

  // Without data the field repeats what the previous packet left.
  if (data) {
    std::fill(requestPacket.begin() + 4, requestPacket.end(), 0);
    if (length) std::memcpy(requestPacket.data() + 4, data, length);
  }
  StoreRequestCheckWord();
  return true;
}

bool HCDeviceAlto::ReadAcknowledgePhase(TransferState& state) {
  for (int read = 0; read < 2; ++read) {
    ackAccepted = false;
    lastReplyError = kReplyAccepted;
    if (!ReadReplyPacket()) return false;
    if (replyPacket[2] != kAltoReplyAcknowledge) {
      lastReplyError = kReplyWrongKind;
      continue;
    }
    ackAccepted = true;
    if (replyPacket[3] != requestPacket[3]) {
      lastReplyError = kReplyWrongSequence;
    } else if (replyPacket[4] != 0 || replyPacket[5] != 0) {
      lastReplyError = kReplyStatusNotZero;
    } else {
      state.result = 0;
      if (expectsData) state.wantData = true;
      return true;
    }
  }
  return true;
}

bool HCDeviceAlto::ReadDataPhase(TransferState& state) {
  for (int read = 0; read < 2 && state.wantData; ++read) {
    state.result = kTransferNotDone;
    dataAccepted = false;
    lastReplyError = kReplyAccepted;
    if (!ReadReplyPacket()) return false;
    if (replyPacket[2] != kAltoReplyData) {
      lastReplyError = kReplyWrongKind;
      continue;
    }
    // Any data reply ends the phase; only its number decides the verdict.
    if (replyPacket[3] == (requestPacket[3] + 1) % 255) {
      state.result = 0;
    } else {
      lastReplyError = kReplyWrongSequence;
    }
    dataAccepted = true;
    state.wantData = false;
    state.dataSeen = true;
  }
  return true;
}

bool HCDeviceAlto::SendFinalAcknowledge() {
  // Echoes the number of the last reply read, matching or not.
  requestPacket.fill(0);
  requestPacket[2] = kAltoReplyAcknowledge;
  requestPacket[3] = replyPacket[3];
  StoreRequestCheckWord();
  return SendRequestPacket();
}

// ---- Open and commands ----

bool HCDeviceAlto::Open() {
  OpenHandles();
  if (!readDevice) return false;
  const auto unlock = AltoUnlockCode();
  if (Transfer(kAltoCommandUnlock, unlock.data(), unlock.size()) != 0) return false;
  if (Transfer(kAltoCommandVersion, nullptr, 0) != 0) return false;
  versionBytes[0] = replyPacket[4];
  versionBytes[1] = replyPacket[5];
  versionBytes[2] = replyPacket[6];
  layoutCode = replyPacket[7];
  return true;
}

void HCDeviceAlto::Answer(PipeResponse& response, std::uint8_t status, const std::uint8_t* payload,
                          std::size_t length) {
  response.Fill(deviceId, productId, status, payload, length);
}

void HCDeviceAlto::HandleRequest(const PipeRequest& request, PipeResponse& response) {
  if (request.kind == RequestKind::Command && request.command == kAltoRequestFirmwareUpdate) {
    HandleFirmwareRequest(request, response);
    return;
  }
  switch (request.command) {
    case 40:
      HandleSetKey(request, response);
      break;
    case 41:
    case 42:
      HandleReadCommand(request.command, response);
      break;
    case 43:
    case 44:
    case 45:
      HandleNoReplyCommand(request, response);
      break;
    case 46: {
      const auto credits = CreditsList();
      Answer(response, StatusData, credits.data(), credits.size());
      break;
    }
    case 47:
      IdentifyReply(response);
      break;
    default:
      break;
  }
}

namespace {

std::size_t ArgumentCount(const PipeRequest& request) {
  return request.Has(kHeaderSize, 0) ? request.length - kHeaderSize : 0;
}

// Request offsets of the six levels that firmware 7.3.248 rescales.
constexpr std::size_t kRescaledOffsets[] = {11, 13, 17, 21, 23, 27};
constexpr std::size_t kSetKeySelector = 7;
constexpr std::size_t kSetKeyFixed = 8;
constexpr std::size_t kSetKeyIndex = 9;

}  // namespace

void HCDeviceAlto::HandleSetKey(const PipeRequest& request, PipeResponse& response) {
  const bool rescale = NeedsLevelRescale(versionBytes);
  const std::size_t needed = rescale ? kRescaledOffsets[5] + 2 : kSetKeyIndex + 1;
  const std::size_t count = ArgumentCount(request);
  // Too short for the bytes we read or change, or too long for the packet:
  // nothing goes to the keyboard.
  if (!request.Has(0, needed) || count > kAltoDataSize) {
    Answer(response, StatusDeviceError);
    return;
  }
  std::array<std::uint8_t, kAltoDataSize> data{};
  std::memcpy(data.data(), request.bytes.get() + kHeaderSize, count);
  auto at = [&](std::size_t requestOffset) -> std::uint8_t& {
    return data[requestOffset - kHeaderSize];
  };
  at(kSetKeySelector) = TranslateSelector(layoutCode, at(kSetKeySelector), at(kSetKeyIndex));
  at(kSetKeyFixed) = 1;
  if (rescale) {
    for (std::size_t offset : kRescaledOffsets) {
      WriteLe16(&at(offset), RescaleLevel(ReadLe16(&at(offset))));
    }
  }
  const int result = Transfer(40, data.data(), count);
  Answer(response, result == 0 ? StatusDone : StatusDeviceError);
}

void HCDeviceAlto::HandleReadCommand(std::uint8_t command, PipeResponse& response) {
  if (Transfer(command, nullptr, 0) != 0) {
    Answer(response, StatusDeviceError);
    return;
  }
  Answer(response, StatusData, replyPacket.data() + 4, kAltoDataSize);
}

void HCDeviceAlto::HandleNoReplyCommand(const PipeRequest& request, PipeResponse& response) {
  const std::size_t count = ArgumentCount(request);
  if (count > kAltoDataSize) {
    Answer(response, StatusDeviceError);
    return;
  }
  std::array<std::uint8_t, kAltoDataSize> data{};
  if (count) std::memcpy(data.data(), request.bytes.get() + kHeaderSize, count);
  const int result = Transfer(request.command, data.data(), count);
  Answer(response, result == 0 ? StatusDone : StatusDeviceError);
}

void HCDeviceAlto::HandleFirmwareRequest(const PipeRequest& request, PipeResponse& response) {
  constexpr std::size_t kPathLengthOffset = 7;
  constexpr std::size_t kPathOffset = 8;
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
  Answer(response, StatusResult, &result, 1);
}

}  // namespace halcy
