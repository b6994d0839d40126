#pragma once
// Pieces shared by the fuzz targets: a reader over the fuzzer's bytes, the
// enumeration record of an emulated interface, and a loud check.

#include <hidapi.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "devices/hc_device.h"
#include "hidsim.h"
#include "wire/pipe_message.h"

namespace halcy::fuzz {

// Hands out the fuzzer's bytes front to back; past the end it gives zeros
// and says so through Empty().
class ByteStream {
 public:
  ByteStream() = default;
  ByteStream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool Empty() const { return offset_ >= size_; }
  std::size_t Remaining() const { return Empty() ? 0 : size_ - offset_; }

  std::uint8_t Byte() {
    if (Empty()) return 0;
    return data_[offset_++];
  }
  // Up to `count` bytes; fewer when the input runs out.
  std::span<const std::uint8_t> Take(std::size_t count) {
    const std::size_t n = count < Remaining() ? count : Remaining();
    std::span<const std::uint8_t> taken(data_ + offset_, n);
    offset_ += n;
    return taken;
  }
  std::vector<std::uint8_t> TakeVector(std::size_t count) {
    auto taken = Take(count);
    return {taken.begin(), taken.end()};
  }
  // The rest, as a stream of its own.
  ByteStream Rest() {
    ByteStream rest(data_ + offset_, Remaining());
    offset_ = size_;
    return rest;
  }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t offset_ = 0;
};

// A fuzz target's own invariant; a failed one is a finding like a crash.
#define HALCY_FUZZ_CHECK(condition)                                                      \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

// The enumeration record of one plugged interface, kept beyond the
// enumeration that produced it (the drivers copy what they need).
class Record {
 public:
  explicit Record(const std::string& path) : path_(path) {
    std::memset(&info_, 0, sizeof(info_));
    hid_device_info* all = hid_enumerate(0, 0);
    for (hid_device_info* r = all; r != nullptr; r = r->next) {
      if (r->path != nullptr && path_ == r->path) {
        info_.vendor_id = r->vendor_id;
        info_.product_id = r->product_id;
        info_.usage_page = r->usage_page;
        info_.usage = r->usage;
        info_.interface_number = r->interface_number;
        found_ = true;
        break;
      }
    }
    hid_free_enumeration(all);
    info_.path = path_.data();
    info_.next = nullptr;
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  bool Found() const { return found_; }
  const hid_device_info& Info() const { return info_; }

 private:
  std::string path_;
  hid_device_info info_;
  bool found_ = false;
};

// Plugs a fresh emulated device for one input and unplugs it afterwards. The
// bus is never reset between inputs: hidsim keeps every handle for the life
// of the process, and a reset walks them all.
class PluggedDevice {
 public:
  explicit PluggedDevice(std::shared_ptr<hidsim::Device> device) : device_(std::move(device)) {
    if (device_) hidsim::Bus::Instance().Plug(device_);
  }
  ~PluggedDevice() {
    if (device_) hidsim::Bus::Instance().Unplug(device_);
  }
  PluggedDevice(const PluggedDevice&) = delete;
  PluggedDevice& operator=(const PluggedDevice&) = delete;

  const std::shared_ptr<hidsim::Device>& Get() const { return device_; }

 private:
  std::shared_ptr<hidsim::Device> device_;
};

// Every handle opened on the device was closed, once; nothing misused the API.
inline void CheckAllClosed(const hidsim::Device& device) {
  hidsim::Bus& bus = hidsim::Bus::Instance();
  for (const hidsim::InterfaceInfo& itf : device.Interfaces()) {
    HALCY_FUZZ_CHECK(bus.OpenCount(itf.path) == bus.CloseCount(itf.path));
  }
  HALCY_FUZZ_CHECK(bus.Violations().empty());
}

// A firmware request (command 0xF0) names a file. Whatever the fuzzer names,
// the driver gets this small valid image instead, so that no input reads the
// machine's files or waits on a pipe.
inline const std::string& FirmwarePath() {
  static const std::string path = [] {
    char name[] = "/tmp/halcy-fuzz-firmware-XXXXXX";
    const int fd = mkstemp(name);
    const char text[] = ":0400000001020304F2\n:00000001FF\n";
    if (fd >= 0) {
      if (write(fd, text, sizeof(text) - 1) < 0) std::perror("firmware file");
      close(fd);
    }
    return std::string(name);
  }();
  static const bool removedAtExit = [] {
    return std::atexit([] { std::remove(FirmwarePath().c_str()); }) == 0;
  }();
  (void)removedAtExit;
  return path;
}

// A firmware request whose path passes the command's own length check names
// FirmwarePath() the first time in an input (a flash is 1151 transfers) and an
// empty path, which cannot be opened, after that; every other request is left
// as it is.
inline std::vector<std::uint8_t> WithSafePath(std::vector<std::uint8_t> request, bool& flashTaken) {
  constexpr std::uint8_t kFirmwareUpdate = 0xF0;
  if (request.size() < 8 || request[6] != kFirmwareUpdate) return request;
  if (ReadLe16(request.data() + 4) != Command) return request;
  const std::size_t n = request[7];
  if (n == 0 || n != request.size() - 8) return request;
  const std::string path = flashTaken ? std::string() : FirmwarePath();
  flashTaken = true;
  request.resize(8);
  request[7] = static_cast<std::uint8_t>(path.size());
  request.insert(request.end(), path.begin(), path.end());
  return request;
}

// Client requests for one device, read from the front of a driver target's
// input: a count byte (0 to 7 requests), then per request a command byte, a
// byte whose low bit picks the kind (0 query, 1 command) and an argument
// count (0 to 63), then the arguments. The header carries `deviceId`.
inline std::vector<std::vector<std::uint8_t>> TakeRequests(ByteStream& input,
                                                           std::uint32_t deviceId) {
  std::vector<std::vector<std::uint8_t>> requests;
  bool flashTaken = false;
  const int count = input.Byte() % 8;
  for (int i = 0; i < count; ++i) {
    const std::uint8_t command = input.Byte();
    const std::uint8_t kind = input.Byte() & 1;
    const std::size_t argumentCount = input.Byte() % 64;
    std::vector<std::uint8_t> request(kHeaderSize);
    WriteLe32(request.data(), deviceId);
    WriteLe16(request.data() + 4, kind);
    request[6] = command;
    auto arguments = input.Take(argumentCount);
    request.insert(request.end(), arguments.begin(), arguments.end());
    requests.push_back(WithSafePath(std::move(request), flashTaken));
  }
  return requests;
}

// Hands each request to the driver as the request handler would, and checks
// what a driver must never break: a response is a whole header or nothing,
// and it answers for this device.
inline void RunRequests(HCDevice& device, const std::vector<std::vector<std::uint8_t>>& requests) {
  for (const auto& bytes : requests) {
    std::unique_ptr<PipeRequest> request =
        ParseRequest(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    HALCY_FUZZ_CHECK(request != nullptr);
    PipeResponse response;
    response.kind = request->kind;
    device.HandleRequest(*request, response);
    if (response.Empty()) continue;
    HALCY_FUZZ_CHECK(response.length >= kHeaderSize);
    HALCY_FUZZ_CHECK(ReadLe32(response.bytes.get()) == device.deviceId);
    HALCY_FUZZ_CHECK(ReadLe16(response.bytes.get() + 4) == device.productId);
  }
}

}  // namespace halcy::fuzz
