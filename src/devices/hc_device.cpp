#include "devices/hc_device.h"

#include <cstring>
#include <cwchar>
#include <new>

namespace halcy {
namespace {

std::string PathOf(const hid_device_info& record) {
  return record.path != nullptr ? std::string(record.path) : std::string();
}

}  // namespace

bool HandleHasError(hid_device* device) {
  const wchar_t* text = hid_error(device);
  return text != nullptr && text[0] != L'\0' && std::wcscmp(text, L"Success") != 0;
}

HCDevice::HCDevice(const hid_device_info& record, std::uint32_t id)
    : deviceId(id),
      interfaceCount(1),
      writePath(PathOf(record)),
      readPath(PathOf(record)),
      vendorId(record.vendor_id),
      productId(record.product_id) {}

HCDevice::HCDevice(const hid_device_info& recordA, const hid_device_info& recordB, std::uint32_t id)
    : deviceId(id),
      interfaceCount(2),
      writePath(PathOf(recordB)),
      readPath(PathOf(recordA)),
      vendorId(recordA.vendor_id),
      productId(recordA.product_id) {}

HCDevice::~HCDevice() {
  present = false;
  if (writeDevice != nullptr) hid_close(writeDevice);
  isOpen = false;
  // With one interface the read handle is the write handle, closed above.
  if (interfaceCount == 2 && readDevice != nullptr) hid_close(readDevice);
  writeDevice = nullptr;
  readDevice = nullptr;
}

bool HCDevice::OpenHandles() {
  readDevice = hid_open_path(readPath.c_str());
  if (interfaceCount == 2) {
    writeDevice = hid_open_path(writePath.c_str());
    if (writeDevice == nullptr) return false;
  } else {
    writeDevice = readDevice;
  }
  isOpen = true;
  return true;
}

void HCDevice::IdentifyReply(PipeResponse& response) const {
  const std::size_t n = writePath.size();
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
