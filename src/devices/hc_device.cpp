/*
 * Holds what the keyboard drivers share: identity taken from the HID records, the open handles,
 * and the record of whether the device has vanished. A driver constructs it from one or two
 * records, then calls OpenHandles before any transfer. Failed transfers and ProbeConnected can
 * both set gone, which nothing here clears again.
 */
#include "devices/hc_device.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>

#include "devices/hid_errors.h"

namespace halcy {
namespace {

std::string PathOf(const hid_device_info& record) {
  // Building a std::string from a null pointer is undefined, so a missing path becomes an empty
  // one.
  return record.path != nullptr ? std::string(record.path) : std::string();
}

}  // namespace

bool HandleHasError(hid_device* device) {
  const wchar_t* text = hid_error(device);
  // hidapi may report the absence of an error as the text "Success", so null, empty and that text
  // all count as none.
  return text != nullptr && text[0] != L'\0' && std::wcscmp(text, L"Success") != 0;
}

std::string SerialNumberText(const wchar_t* serial) {
  std::string text;
  for (const wchar_t* c = serial; c != nullptr && *c != L'\0'; ++c) {
    if (*c >= 0x20 && *c < 0x7F) {
      text += static_cast<char>(*c);
    } else {
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(*c));
      text += escaped;
    }
  }
  return text;
}

HCDevice::HCDevice(const hid_device_info& record, std::uint32_t id, DeviceType type)
    : deviceId(id),
      writePath(PathOf(record)),
      readPath(PathOf(record)),
      serialNumber(SerialNumberText(record.serial_number)),
      vendorId(record.vendor_id),
      productId(record.product_id),
      modelType_(type),
      interfaceCount_(1) {}

// recordA is the reading side and supplies the identity; recordB supplies only the write path.
HCDevice::HCDevice(const hid_device_info& recordA, const hid_device_info& recordB, std::uint32_t id,
                   DeviceType type)
    : deviceId(id),
      writePath(PathOf(recordB)),
      readPath(PathOf(recordA)),
      serialNumber(SerialNumberText(recordA.serial_number)),
      vendorId(recordA.vendor_id),
      productId(recordA.product_id),
      modelType_(type),
      interfaceCount_(2) {}

// The handles close themselves; with one interface the write view shares
// the read handle, so each closes once.
HCDevice::~HCDevice() {
  present = false;
  isOpen = false;
}

bool HCDevice::OpenHandles() {
  readHandle_ = HidHandle(hid_open_path(readPath.c_str()));
  readDevice = readHandle_.get();
  if (interfaceCount_ == 2) {
    writeHandle_ = HidHandle(hid_open_path(writePath.c_str()));
    writeDevice = writeHandle_.get();
    if (writeDevice == nullptr) return false;
  } else {
    // A failed open still returns true on this path, so callers must test writeDevice for null.
    writeDevice = readDevice;
  }
  isOpen = true;
  return true;
}

bool HCDevice::ProbeConnected() {
  if (gone) return false;
  // Without any handle there is nothing to probe, and the device counts as connected unless
  // already gone.
  hid_device* handle = readDevice != nullptr ? readDevice : writeDevice;
  if (handle != nullptr && HandleVanished(handle)) gone = true;
  return !gone;
}

bool HCDevice::NoteFailure() {
  if (DeviceVanishedError()) gone = true;
  return gone;
}

void HCDevice::IdentifyReply(PipeResponse& response) const {
  const std::size_t n = writePath.size();
  // The payload is three version bytes, then the write path without a terminator. If allocation
  // fails, the reply still goes out, with no payload.
  std::unique_ptr<std::uint8_t[]> payload(new (std::nothrow) std::uint8_t[3 + n]);
  if (!payload) {
    response.Fill(deviceId, productId, StatusData, nullptr, 0);
    return;
  }
  std::memcpy(payload.get(), versionBytes, 3);
  std::memcpy(payload.get() + 3, writePath.data(), n);
  response.Fill(deviceId, productId, StatusData, payload.get(), 3 + n);
}

}  // namespace halcy
