// Preloaded into the service program before libhidsim.so, so that an
// end-to-end test can change what is plugged while the service runs, and see
// whether the service touched the keyboards at all.
//
// HIDSIM_E2E_PLUGGED names a file of extra devices, one per line: a model
// name, optionally followed by " noaccess" (every open fails with EACCES, as
// a hidraw node udev has not yet given the service's group). The file is read
// at each enumeration, which plugs and unplugs to match it. The service
// enumerates only when it scans, so a change shows only after a scan.
// HIDSIM_E2E_TRACE names a file that gets one line per enumeration and open.

#include <dlfcn.h>
#include <errno.h>
#include <hidapi.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hidsim.h"

namespace {

// Devices of HIDSIM_DEVICES take the low indexes of their model.
constexpr int kFirstExtraIndex = 10;
constexpr int kDeniedOpens = 1000;

struct Extra {
  std::string line;
  std::shared_ptr<hidsim::Device> device;
  bool denied = false;
};

std::mutex mutex;
std::vector<Extra> extras;

template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void Trace(const std::string& line) {
  const char* path = std::getenv("HIDSIM_E2E_TRACE");
  if (path == nullptr) return;
  if (FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

void Deny(hidsim::Device& device) {
  for (int nth = 1; nth <= kDeniedOpens; ++nth) {
    hidsim::Fault fault;
    fault.call = hidsim::Call::Open;
    fault.nth = nth;
    fault.errnoValue = EACCES;
    fault.errorText.clear();
    device.Arm(fault);
  }
}

void Synchronise() {
  const char* path = std::getenv("HIDSIM_E2E_PLUGGED");
  if (path == nullptr) return;
  std::vector<std::string> wanted;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    if (!line.empty()) wanted.push_back(line);
  }
  std::lock_guard lock(mutex);
  hidsim::Bus& bus = hidsim::Bus::Instance();
  for (std::size_t i = 0; i < extras.size() || i < wanted.size(); ++i) {
    if (i >= wanted.size()) {
      if (extras[i].device) bus.Unplug(extras[i].device);
      extras[i] = {};
      continue;
    }
    if (i >= extras.size()) extras.emplace_back();
    Extra& extra = extras[i];
    const std::string& line = wanted[i];
    const std::string model = line.substr(0, line.find(' '));
    const bool denied = line.find(" noaccess") != std::string::npos;
    if (extra.device && extra.line.substr(0, extra.line.find(' ')) != model) {
      bus.Unplug(extra.device);
      extra = {};
    }
    if (!extra.device) {
      extra.device = hidsim::Bus::MakeDevice(model, kFirstExtraIndex + static_cast<int>(i));
      if (!extra.device) continue;
      if (denied) Deny(*extra.device);
      extra.denied = denied;
      bus.Plug(extra.device);
    } else if (extra.denied && !denied) {
      // Access granted: the node's group is now the service's.
      extra.device->Disarm();
      extra.denied = false;
    }
    extra.line = line;
  }
  while (!extras.empty() && !extras.back().device) extras.pop_back();
}

}  // namespace

extern "C" {

HID_API_EXPORT hid_device_info* HID_API_CALL hid_enumerate(unsigned short vendorId,
                                                           unsigned short productId) {
  // The devices of HIDSIM_DEVICES first: the bus plugs them at its first use.
  static const auto init = Next<int (*)()>("hid_init");
  if (init) init();
  Trace("hid_enumerate");
  Synchronise();
  static const auto next =
      Next<hid_device_info* (*)(unsigned short, unsigned short)>("hid_enumerate");
  return next ? next(vendorId, productId) : nullptr;
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open_path(const char* path) {
  Trace(std::string("hid_open_path ") + (path != nullptr ? path : ""));
  static const auto next = Next<hid_device* (*)(const char*)>("hid_open_path");
  return next ? next(path) : nullptr;
}

}  // extern "C"
