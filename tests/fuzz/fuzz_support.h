#pragma once
// Pieces shared by the fuzz targets: a reader over the fuzzer's bytes, the
// enumeration record of an emulated interface, and a loud check.

#include <hidapi.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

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

}  // namespace halcy::fuzz
