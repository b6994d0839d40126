#pragma once

#include <hidapi.h>

namespace halcy {

// Owns one hidapi handle and closes it once, when the owner ends or takes
// another handle.
class HidHandle {
 public:
  HidHandle() = default;
  explicit HidHandle(hid_device* device) : device_(device) {}
  ~HidHandle() { Reset(); }
  HidHandle(HidHandle&& other) noexcept : device_(other.device_) { other.device_ = nullptr; }
  HidHandle& operator=(HidHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      device_ = other.device_;
      other.device_ = nullptr;
    }
    return *this;
  }
  HidHandle(const HidHandle&) = delete;
  HidHandle& operator=(const HidHandle&) = delete;

  hid_device* get() const { return device_; }
  void Reset() {
    if (device_ != nullptr) hid_close(device_);
    device_ = nullptr;
  }

 private:
  hid_device* device_ = nullptr;
};

}  // namespace halcy
