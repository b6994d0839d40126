#include <algorithm>
#include <cstring>

#include "devices/alto/hc_device_alto.h"
#include "devices/hid_errors.h"
#include "firmware/check_word.h"

namespace halcy {

bool HCDeviceAlto::TransferState::Expired() const { return Clock::now() >= deadline; }

void HCDeviceAlto::StoreRequestCheckWord() {
  const std::uint16_t word = CheckWord(requestPacket.data() + 1, 62);
  requestPacket[63] = static_cast<std::uint8_t>(word);
  requestPacket[64] = static_cast<std::uint8_t>(word >> 8);
}

bool HCDeviceAlto::SendRequestPacket() {
  // Cleared first: a backend that fails without setting it must not leave an
  // old value behind to be read as a vanished keyboard.
  ClearSystemError();
  const int sent = hid_send_feature_report(writeDevice, requestPacket.data(), requestPacket.size());
  return !(sent < 0 && NoteFailure());
}

bool HCDeviceAlto::ReadReplyPacket(TransferState& state) {
  replyPacket.fill(0);
  // Past the bound nothing more is waited for; the cleared buffer reads as a
  // reply of the wrong kind.
  if (state.Expired()) {
    state.timedOut = true;
    return true;
  }
  ClearSystemError();
  const int got = hid_get_feature_report(readDevice, replyPacket.data(), replyPacket.size());
  if (got < 0) {
    if (NoteFailure()) return false;
    // Whatever a failed read left behind is not a reply.
    replyPacket.fill(0);
  }
  if (state.Expired()) {
    state.timedOut = true;
    // A data reply, late or not, is still confirmed so that the keyboard
    // ends its exchange; anything else that came too late is not taken.
    if (replyPacket[2] != kAltoReplyData) replyPacket.fill(0);
  }
  return true;
}

int HCDeviceAlto::Transfer(int command, const std::uint8_t* data, std::size_t length) {
  if (length > kAltoDataSize) return kTransferNotDone;
  if (!isOpen || !writeDevice || !readDevice) return kTransferNotDone;
  if (!PrepareCommandPacket(command, data, length)) return kTransferNotDone;

  // Lives for the whole call, not reset between attempts.
  TransferState state;
  state.deadline = Clock::now() + settings_.altoExchangeTimeout;
  for (int attempt = 0; attempt < 2 && !state.timedOut; ++attempt) {
    if (gone) return kTransferGone;
    if (state.Expired()) {
      state.timedOut = true;
      break;
    }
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
  // A keyboard that answered too late has not done the command, even if a
  // reply of it came in.
  if (state.timedOut) state.result = kTransferNotDone;
  if (!state.dataSeen) return state.result;
  if (!SendFinalAcknowledge()) return kTransferGone;
  return state.timedOut ? kTransferNotDone : 0;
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
  for (int read = 0; read < 2 && !state.timedOut; ++read) {
    ackAccepted = false;
    lastReplyError = kReplyAccepted;
    if (!ReadReplyPacket(state)) return false;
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
    if (!ReadReplyPacket(state)) return false;
    if (replyPacket[2] != kAltoReplyData) {
      lastReplyError = kReplyWrongKind;
      if (state.timedOut) break;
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
  // The keyboard holds back its next exchange until this arrives, so one
  // failed send is tried again; a second failure is left as before.
  for (int tries = 0; tries < 2; ++tries) {
    ClearSystemError();
    if (hid_send_feature_report(writeDevice, requestPacket.data(), requestPacket.size()) >= 0) {
      return true;
    }
    if (NoteFailure()) return false;
  }
  return true;
}

}  // namespace halcy
