/*
 * Builds the replies that travel to clients and turns received bytes into request records. Each
 * reply builder clears the message, writes header and payload into a fresh zeroed buffer, and
 * hands that buffer over only once it is complete, so a failed allocation leaves a message for
 * which Empty() is true. The device lists set the header fields themselves, while the version
 * reply goes through the general builder. Requests take the opposite path: their header is checked
 * first, then the whole message is copied into a record of its own.
 */
#include "wire/pipe_message.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace halcy {
namespace {

// The lists are cut at the last whole entry that fits the reply area, so a
// client always receives a well-formed list of the first keyboards.
constexpr std::size_t kMaxIdEntries = (kMessageAreaSize - kHeaderSize) / 4;
constexpr std::size_t kMaxInfoEntries = (kMessageAreaSize - kHeaderSize) / 9;

// Gives null instead of throwing when memory runs out. The zeros matter: they are the payload when
// a caller passes none, the single byte of an empty list, and the id fields of a list's header.
std::unique_ptr<std::uint8_t[]> AllocateZeroed(std::size_t length) {
  return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[length]());
}

}  // namespace

void PipeMessage::Clear() {
  bytes.reset();
  length = 0;
}

// The id, product and status fields are set even when no buffer can be made, so test Empty()
// before sending. The payload must not point into this message's own bytes, since Clear() frees
// them before the copy.
void PipeMessage::Fill(std::uint32_t id, std::uint16_t product, std::uint8_t statusCode,
                       const std::uint8_t* payload, std::size_t payloadLength) {
  Clear();
  deviceId = id;
  productId = product;
  status = statusCode;
  // Header and payload together must fit the 32-bit length field.
  if (payloadLength > UINT32_MAX - kHeaderSize) return;
  auto buffer = AllocateZeroed(kHeaderSize + payloadLength);
  if (!buffer) return;
  WriteLe32(&buffer[0], id);
  WriteLe16(&buffer[4], product);
  buffer[6] = statusCode;
  if (payload != nullptr && payloadLength != 0) {
    std::memcpy(&buffer[kHeaderSize], payload, payloadLength);
  }
  bytes = std::move(buffer);
  length = static_cast<std::uint32_t>(kHeaderSize + payloadLength);
}

void PipeMessage::FillDeviceIdList(const std::vector<DeviceSummary>& devices) {
  Clear();
  const std::size_t n = std::min(devices.size(), kMaxIdEntries);
  // An empty list still carries one zero byte after the 7-byte header, 8 bytes in all; two
  // keyboards give 7 + 4 * 2 = 15.
  const std::size_t total = n > 0 ? kHeaderSize + 4 * n : kHeaderSize + 1;
  auto buffer = AllocateZeroed(total);
  if (!buffer) return;
  buffer[6] = StatusData;
  for (std::size_t i = 0; i < n; ++i) {
    WriteLe32(&buffer[kHeaderSize + 4 * i], devices[i].deviceId);
  }
  deviceId = 0;
  productId = 0;
  status = StatusData;
  bytes = std::move(buffer);
  length = static_cast<std::uint32_t>(total);
}

void PipeMessage::FillDeviceInfoList(const std::vector<DeviceSummary>& devices) {
  Clear();
  const std::size_t n = std::min(devices.size(), kMaxInfoEntries);
  const std::size_t total = n > 0 ? kHeaderSize + 9 * n : kHeaderSize + 1;
  auto buffer = AllocateZeroed(total);
  if (!buffer) return;
  buffer[6] = StatusResult;
  for (std::size_t i = 0; i < n; ++i) {
    // Nine bytes per keyboard: product id (2), device id (4), version (3). The second entry
    // therefore starts at 7 + 9 = 16.
    std::uint8_t* entry = &buffer[kHeaderSize + 9 * i];
    WriteLe16(entry, devices[i].productId);
    WriteLe32(entry + 2, devices[i].deviceId);
    std::memcpy(entry + 6, devices[i].versionBytes, 3);
  }
  deviceId = 0;
  productId = 0;
  status = StatusResult;
  bytes = std::move(buffer);
  length = static_cast<std::uint32_t>(total);
}

void PipeMessage::FillServiceVersion() {
  static constexpr std::uint8_t kVersion[16] = {0x00, 0x00, 0x05};
  Fill(0, 0, StatusResult, kVersion, sizeof kVersion);
}

// The record owns a copy, so the caller may reuse its receive buffer. Only the header is checked
// here; arguments are left to whoever reads them, through Has().
std::unique_ptr<PipeRequest> ParseRequest(const std::uint8_t* bytes, std::uint32_t length) {
  // A message shorter than the header has no defined meaning; it is dropped
  // like an empty one rather than completed from stale bytes.
  if (bytes == nullptr || length < kHeaderSize) return nullptr;
  const std::uint16_t kind = ReadLe16(&bytes[4]);
  if (kind != Query && kind != Command) return nullptr;
  auto request = std::unique_ptr<PipeRequest>(new (std::nothrow) PipeRequest);
  if (!request) return nullptr;
  request->bytes.reset(new (std::nothrow) std::uint8_t[length]);
  if (!request->bytes) return nullptr;
  std::memcpy(request->bytes.get(), bytes, length);
  request->kind = kind;
  request->deviceId = ReadLe32(&bytes[0]);
  request->command = bytes[6];
  request->length = length;
  return request;
}

}  // namespace halcy
