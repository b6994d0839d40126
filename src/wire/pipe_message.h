#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "wire/wire_format.h"

namespace halcy {

// One row of a registry snapshot.
struct DeviceSummary {
  std::uint32_t deviceId = 0;
  std::uint16_t productId = 0;
  std::uint8_t versionBytes[3] = {0, 0, 0};
};

// A file a client named in its request, as the service read it on the
// client's behalf and with the client's rights.
struct ClientFile {
  // False when the client may not read it, or it is not a regular file of a
  // bounded size, or it could not be read in time.
  bool opened = false;
  std::string contents;
};

// One record type carries a request to a driver and its response back.
// `bytes` holds the whole message, header included, exactly as it travels.
struct PipeMessage {
  std::uint16_t kind = 0;
  std::uint32_t deviceId = 0;
  std::uint32_t productId = 0;
  std::uint8_t command = 0;
  std::uint8_t status = 0;
  std::uint32_t length = 0;
  std::unique_ptr<std::uint8_t[]> bytes;
  // Set by the service on a firmware update request: the file that the
  // request's path names. A driver reads this instead of opening the path.
  std::shared_ptr<const ClientFile> clientFile;

  // The general response builder: header, then the payload (or that many
  // zeros when `payload` is null). On allocation failure no buffer is held.
  void Fill(std::uint32_t deviceId, std::uint16_t productId, std::uint8_t status,
            const std::uint8_t* payload, std::size_t payloadLength);

  void FillDeviceIdList(const std::vector<DeviceSummary>& devices);
  void FillDeviceInfoList(const std::vector<DeviceSummary>& devices);
  void FillServiceVersion();

  bool Empty() const { return !bytes || length == 0; }
  std::span<const std::uint8_t> Bytes() const { return {bytes.get(), bytes ? length : 0}; }
  // True when the message holds `count` bytes from `offset` on; drivers check
  // this before reading their arguments.
  bool Has(std::size_t offset, std::size_t count = 1) const {
    return bytes && offset <= length && count <= length - offset;
  }
  // Byte at an absolute offset; the caller has checked it with Has().
  std::uint8_t At(std::size_t offset) const { return bytes[offset]; }

  void Clear();
};

using PipeRequest = PipeMessage;
using PipeResponse = PipeMessage;

// A new request record for the received bytes, or null for a message that is
// not a request: shorter than the header, or of an unknown kind.
std::unique_ptr<PipeRequest> ParseRequest(const std::uint8_t* bytes, std::uint32_t length);

}  // namespace halcy
