// The hidapi C API over the emulated bus. Return values, errno and hid_error
// texts follow the hidraw back end of the installed hidapi, call by call, so a
// driver that works here works against the real library.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <optional>
#include <thread>

#include "hidsim_internal.h"

using hidsim::Bus;
using hidsim::Call;
using hidsim::Device;
using hidsim::Fault;
using hidsim::StateLock;
namespace detail = hidsim::detail;

namespace {

constexpr std::size_t kMaxReportSize = 16384;  // hidraw refuses longer reports
constexpr const wchar_t* kSuccess = L"Success";
constexpr const wchar_t* kNotAHandle = L"hidsim: not an open hid_device";
constexpr const wchar_t* kPollError =
    L"hid_read_timeout: unexpected poll error (device disconnected)";

// Widens byte by byte. The step through unsigned char keeps bytes from 0x80 up positive: 0xE9
// becomes 0x00E9, where a signed char would be extended to a negative value.
std::wstring Widen(const std::string& text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (char c : text) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

std::wstring Compose(const char* prefix, int errnoValue) {
  return Widen(std::string(prefix) + std::strerror(errnoValue));
}

// The text hid_error(NULL) gives. Per thread: the service enumerates on one
// thread and opens on another, and neither may see the other's text.
struct GlobalError {
  bool set = false;
  std::wstring text;
};
thread_local GlobalError tlGlobalError;

void SetGlobalError(std::wstring text) {
  tlGlobalError.set = true;
  tlGlobalError.text = std::move(text);
}

// Reached through hid_init at the start of hid_enumerate and hid_open_path, so an old failure does
// not outlast the next attempt on this thread.
void ClearGlobalError() {
  tlGlobalError.set = false;
  tlGlobalError.text.clear();
}

// Handle errors; the device lock is held.
void ClearError(hid_device_* handle) {
  handle->hasError = false;
  handle->error.clear();
}

// Records the failure on the handle and returns -1, so a caller can end with it directly. errno is
// set last, after the string work, so nothing in here overwrites it.
int Fail(hid_device_* handle, int errnoValue, std::wstring text) {
  handle->hasError = true;
  handle->error = std::move(text);
  errno = errnoValue;
  return -1;
}

// A handle is tied to the generation it was opened in, so it stays dead even if its device is
// plugged again under another generation.
bool Dead(const hid_device_* handle, const Device::State& state) {
  return !state.plugged || state.generation != handle->generation;
}

// Called before the lock is taken, so a slow device holds up its caller and not the other threads
// that use the same state.
void SleepLatency(const Device::State& state) {
  std::int64_t us = state.latencyUs.load();
  if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// Counts the call and uses up the faults it makes due; returns the one that acts.
std::optional<Fault> CountCall(Device::State& state, Call call) {
  ++state.counts[call];
  ++state.counts[Call::Any];
  std::optional<Fault> acting;
  // Every matching fault counts down, but only the first to fall due in list order acts; others
  // due on the same call are used up without effect.
  for (auto it = state.faults.begin(); it != state.faults.end();) {
    if ((it->fault.call == Call::Any || it->fault.call == call) && --it->remaining == 0) {
      if (!acting) acting = it->fault;
      // A fault for several calls stays armed for the next one.
      if (it->fault.count != 1) {
        // With a count of 3 the fault falls due on three matching calls in a row and is then
        // erased. A count of 0 or less is never reduced, which keeps the fault armed for good.
        if (it->fault.count > 0) --it->fault.count;
        it->remaining = 1;
        ++it;
        continue;
      }
      it = state.faults.erase(it);
    } else {
      ++it;
    }
  }
  return acting;
}

bool Acts(const std::optional<Fault>& fault, Fault::Action action) {
  return fault && fault->action == action;
}

char* CopyString(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

wchar_t* CopyWide(const std::wstring& text) {
  auto* copy = static_cast<wchar_t*>(std::malloc((text.size() + 1) * sizeof(wchar_t)));
  std::wmemcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Builds the record from malloc and calloc memory, because hid_free_enumeration releases each
// string and the record with free. The strings are copies, so the record does not depend on the
// device staying around.
hid_device_info* MakeRecord(const hidsim::InterfaceInfo& itf) {
  auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
  info->path = CopyString(itf.path);
  info->vendor_id = itf.vendorId;
  info->product_id = itf.productId;
  info->serial_number = CopyWide(itf.serialNumber);
  info->release_number = itf.releaseNumber;
  info->manufacturer_string = CopyWide(itf.manufacturer);
  info->product_string = CopyWide(itf.product);
  info->usage_page = itf.usagePage;
  info->usage = itf.usage;
  info->interface_number = itf.interfaceNumber;
  info->next = nullptr;
  info->bus_type = HID_API_BUS_USB;
  return info;
}

// One device call: what it is called and how hidapi words its errors.
struct Op {
  Call call;
  const char* function;
  const char* prefix;
};

constexpr Op kSendFeature{Call::SendFeatureReport, "hid_send_feature_report", "ioctl (SFEATURE): "};
constexpr Op kGetFeature{Call::GetFeatureReport, "hid_get_feature_report", "ioctl (GFEATURE): "};
constexpr Op kGetInput{Call::GetInputReport, "hid_get_input_report", "ioctl (GINPUT): "};
constexpr Op kWrite{Call::Write, "hid_write", ""};

// The frame every call but reads shares: handle check, latency, count, faults,
// unplugged device. `body` returns the result or a negative errno value.
template <class Body>
int RunCall(hid_device* dev, const Op& op, Body body) {
  // The lookup comes first, so a bad handle costs no latency, is not counted and sets only errno:
  // there is no handle to hold a text.
  detail::Lookup found = detail::FindHandle(dev, op.function);
  if (found.handle == nullptr) {
    errno = EBADF;
    return -1;
  }
  hid_device_* handle = found.handle;
  Device& device = *found.device;
  Device::State& state = device.GetState();
  SleepLatency(state);
  StateLock lock(state);
  ClearError(handle);
  // Counted before the buffer and the plug are checked, so a call that fails on either still
  // advances the countdown of the faults.
  std::optional<Fault> fault = CountCall(state, op.call);
  if (Acts(fault, Fault::Action::Fail)) {
    return Fail(
        handle, fault->errnoValue,
        fault->errorText.empty() ? Compose(op.prefix, fault->errnoValue) : fault->errorText);
  }
  // Unplugging here makes the Dead check below fail the call before body runs, so the model never
  // sees the report. UnplugDuring lets body run first: the model has had the call, and the host
  // still gets ENODEV.
  if (Acts(fault, Fault::Action::Unplug)) Bus::Instance().Unplug(found.device);
  const bool late = Acts(fault, Fault::Action::Late);
  const bool silent = Acts(fault, Fault::Action::Silent);
  const bool get = op.call == Call::GetFeatureReport || op.call == Call::GetInputReport;
  // A late get call waits for the shorter of the fault's delay and the host time-out. With a
  // time-out of 1000 ms, a delay of 200 ms sleeps 200 ms and then goes on as usual; a delay of
  // 3000 ms sleeps 1000 ms and fails with ETIMEDOUT without reaching the model.
  if (get && (late || silent)) {
    // The device holds back its answer; the host waits without the lock.
    const auto wait = silent ? state.hostTimeout : std::min(fault->delay, state.hostTimeout);
    lock.Unique().unlock();
    std::this_thread::sleep_for(wait);
    lock.Unique().lock();
    if (silent || fault->delay > state.hostTimeout) {
      return Fail(handle, ETIMEDOUT, Compose(op.prefix, ETIMEDOUT));
    }
  }
  // Checked after the wait, since the device may have been unplugged while the lock was released.
  if (Dead(handle, state)) return Fail(handle, ENODEV, Compose(op.prefix, ENODEV));
  if (!get && (late || silent)) {
    // For a call that sends, the fault reaches body through the state: its delay, or -1 ms when
    // the device is to stay silent. It is reset right after body, so it cannot leak into a later
    // call.
    state.pushDelay = silent ? std::chrono::milliseconds(-1) : fault->delay;
  }
  int result = body(device, state, handle->itf);
  state.pushDelay.reset();
  if (Acts(fault, Fault::Action::UnplugDuring)) {
    Bus::Instance().Unplug(found.device);
    return Fail(handle, ENODEV, Compose(op.prefix, ENODEV));
  }
  if (result < 0) return Fail(handle, -result, Compose(op.prefix, -result));
  return result;
}

// hidraw's own checks of a report buffer.
int CheckBuffer(const void* data, std::size_t length) {
  // The length is judged first, so a null buffer of length 1 gives EINVAL and one of length 8
  // gives EFAULT. A report id alone, with no data byte, is too short.
  if (length < 2 || length > kMaxReportSize) return -EINVAL;
  if (data == nullptr) return -EFAULT;
  return 0;
}

// Feature and input report requests: the model fills a copy of the buffer.
int GetReport(hid_device* dev, const Op& op, unsigned char* data, std::size_t length) {
  return RunCall(dev, op, [&](Device& device, Device::State& state, int itf) {
    if (int bad = CheckBuffer(data, length)) return bad;
    state.log.push_back({op.call, itf, true, {data[0]}});
    // The caller's buffer is written only after the model has succeeded, so a failed request
    // leaves it as it was. The model sees the report id in byte 0 and zeros behind it.
    std::vector<std::uint8_t> buffer(length, 0);
    buffer[0] = data[0];
    int got = op.call == Call::GetFeatureReport
                  ? device.GetModel().GetFeatureReport(device, itf, buffer)
                  : device.GetModel().GetInputReport(device, itf, buffer);
    if (got < 0) return -EPIPE;
    got = std::min(got, static_cast<int>(length));
    std::memcpy(data, buffer.data(), static_cast<std::size_t>(got));
    state.log.push_back({op.call, itf, false, {buffer.begin(), buffer.begin() + got}});
    return got;
  });
}

// The record hid_get_device_info gives, made once per handle.
hid_device_info* DeviceInfo(hid_device* dev, const char* function) {
  detail::Lookup found = detail::FindHandle(dev, function);
  if (found.handle == nullptr) {
    errno = EBADF;
    return nullptr;
  }
  hid_device_* handle = found.handle;
  Device::State& state = found.device->GetState();
  StateLock lock(state);
  // Once made, the record outlives an unplug: a handle asked before goes on answering, one asked
  // for the first time afterwards fails. The handle owns the record, and hid_close frees it, so
  // callers must not.
  if (handle->info == nullptr) {
    ClearError(handle);
    if (Dead(handle, state)) {
      Fail(handle, ENODEV, L"Couldn't create hid_device_info");
      return nullptr;
    }
    handle->info = MakeRecord(found.device->Interfaces()[handle->itf]);
  }
  return handle->info;
}

enum class StringKind { Manufacturer, Product, Serial };

int GetString(hid_device* dev, const char* function, StringKind kind, wchar_t* string,
              std::size_t maxlen) {
  if (string == nullptr || maxlen == 0) {
    detail::Lookup found = detail::FindHandle(dev, function);
    if (found.handle == nullptr) {
      errno = EBADF;
      return -1;
    }
    StateLock lock(found.device->GetState());
    Fail(found.handle, EINVAL, L"Zero buffer/length");
    return -1;
  }
  hid_device_info* info = DeviceInfo(dev, function);
  if (info == nullptr) return -1;
  const wchar_t* text = kind == StringKind::Manufacturer ? info->manufacturer_string
                        : kind == StringKind::Product    ? info->product_string
                                                         : info->serial_number;
  if (text == nullptr) {
    string[0] = L'\0';
  } else {
    // wcsncpy leaves a cut text without a terminator, so the last slot is always set: a maxlen of
    // 4 turns "Corvo" into "Cor".
    std::wcsncpy(string, text, maxlen);
    string[maxlen - 1] = L'\0';
  }
  return 0;
}

}  // namespace

// ---- Library ----

int HID_API_EXPORT HID_API_CALL hid_init(void) {
  detail::EnsureStarted();
  ClearGlobalError();
  return 0;
}

int HID_API_EXPORT HID_API_CALL hid_exit(void) {
  ClearGlobalError();
  return 0;
}

HID_API_EXPORT const struct hid_api_version* HID_API_CALL hid_version(void) {
  static const hid_api_version version{HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR,
                                       HID_API_VERSION_PATCH};
  return &version;
}

HID_API_EXPORT const char* HID_API_CALL hid_version_str(void) { return HID_API_VERSION_STR; }

// ---- Enumeration ----

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate(unsigned short vendor_id,
                                                                  unsigned short product_id) {
  hid_init();
  hid_device_info* root = nullptr;
  // tail points at the link to fill next, so records are appended in the order Enumerate gives
  // them, and the first one lands in root.
  hid_device_info** tail = &root;
  for (const auto& [device, itf] : detail::Enumerate()) {
    const hidsim::InterfaceInfo& info = device->Interfaces()[itf];
    if (vendor_id != 0 && vendor_id != info.vendorId) continue;
    if (product_id != 0 && product_id != info.productId) continue;
    *tail = MakeRecord(info);
    tail = &(*tail)->next;
  }
  if (root == nullptr) {
    SetGlobalError(vendor_id == 0 && product_id == 0
                       ? L"No HID devices found in the system."
                       : L"No HID devices with requested VID/PID found in the system.");
  }
  return root;
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info* devs) {
  while (devs != nullptr) {
    hid_device_info* next = devs->next;
    std::free(devs->path);
    std::free(devs->serial_number);
    std::free(devs->manufacturer_string);
    std::free(devs->product_string);
    std::free(devs);
    devs = next;
  }
}

// ---- Open and close ----

HID_API_EXPORT hid_device* HID_API_CALL hid_open_path(const char* path) {
  hid_init();
  if (path == nullptr) {
    SetGlobalError(L"Failed to open a device with path '(null)': " + Widen(std::strerror(EFAULT)));
    errno = EFAULT;
    return nullptr;
  }
  // Failures go to the thread's text, as there is no handle yet to hold one. An armed fault's own
  // text replaces the default wording; an empty text selects the default.
  auto failed = [&](int errnoValue, const std::wstring& text) -> hid_device* {
    SetGlobalError(text.empty() ? Widen("Failed to open a device with path '" + std::string(path) +
                                        "': " + std::strerror(errnoValue))
                                : text);
    errno = errnoValue;
    return nullptr;
  };
  std::shared_ptr<Device> device;
  int itf = 0;
  // A path the bus does not know fails here, before CountCall, so it neither counts as an open nor
  // uses up a fault.
  if (!detail::FindInterface(path, device, itf)) return failed(ENOENT, {});
  Device::State& state = device->GetState();
  SleepLatency(state);
  StateLock lock(state);
  std::optional<Fault> fault = CountCall(state, Call::Open);
  if (Acts(fault, Fault::Action::Fail)) return failed(fault->errnoValue, fault->errorText);
  if (Acts(fault, Fault::Action::Unplug) || Acts(fault, Fault::Action::UnplugDuring)) {
    Bus::Instance().Unplug(device);
  }
  // Also catches the two unplug faults above, which act alike on an open: the host sees ENOENT,
  // the same as for an unknown path.
  if (!state.plugged) return failed(ENOENT, {});
  hid_device_* handle = detail::RegisterHandle(device, itf, state.generation);
  state.handles.push_back(handle);
  return handle;
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open(unsigned short vendor_id,
                                                 unsigned short product_id,
                                                 const wchar_t* serial_number) {
  hid_device_info* devs = hid_enumerate(vendor_id, product_id);
  if (devs == nullptr) return nullptr;
  const char* pathToOpen = nullptr;
  for (hid_device_info* cur = devs; cur != nullptr; cur = cur->next) {
    // hid_enumerate takes 0 as any id, but here the ids must match exactly, so asking for vendor 0
    // does not open the first device found.
    if (cur->vendor_id != vendor_id || cur->product_id != product_id) continue;
    if (serial_number != nullptr && std::wcscmp(serial_number, cur->serial_number) != 0) continue;
    pathToOpen = cur->path;
    break;
  }
  hid_device* handle = nullptr;
  if (pathToOpen != nullptr) {
    handle = hid_open_path(pathToOpen);
  } else {
    SetGlobalError(L"Device with requested VID/PID/(SerialNumber) not found");
  }
  // pathToOpen points into this list, so the list is freed only after the open.
  hid_free_enumeration(devs);
  return handle;
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device* dev) {
  if (dev == nullptr) return;
  std::shared_ptr<Device> device = detail::CloseHandle(dev);
  if (!device) return;
  hid_device_* handle = dev;
  bool reading = false;
  {
    StateLock lock(device->GetState());
    std::erase(device->GetState().handles, handle);
    // Read while the lock is held: once it is released, a woken reader lowers the count again and
    // the interrupted read could go unnoticed.
    reading = handle->readersWaiting > 0;
    handle->input.clear();
    hid_free_enumeration(handle->info);
    handle->info = nullptr;
    ClearError(handle);
    // Wakes readers still waiting on this handle, so that they look at its open flag again instead
    // of sleeping on.
    device->GetState().cv.notify_all();
  }
  if (reading) detail::RecordViolation("close during read", handle->path, "hid_close");
}

// ---- Reports ----

int HID_API_EXPORT HID_API_CALL hid_write(hid_device* dev, const unsigned char* data,
                                          size_t length) {
  return RunCall(dev, kWrite, [&](Device& device, Device::State& state, int itf) {
    // A null buffer gives EINVAL here whatever the length, where the feature report calls give
    // EFAULT if the length itself is acceptable.
    if (data == nullptr || length == 0) return -EINVAL;
    if (int bad = CheckBuffer(data, length)) return bad;
    std::vector<std::uint8_t> bytes(data, data + length);
    // Logged before the model answers, so a report the model refuses is in the log as well. Any
    // negative result then becomes EPIPE.
    state.log.push_back({Call::Write, itf, true, bytes});
    int taken = device.GetModel().Write(device, itf, bytes);
    return taken < 0 ? -EPIPE : std::min(taken, static_cast<int>(length));
  });
}

int HID_API_EXPORT HID_API_CALL hid_send_feature_report(hid_device* dev, const unsigned char* data,
                                                        size_t length) {
  return RunCall(dev, kSendFeature, [&](Device& device, Device::State& state, int itf) {
    if (int bad = CheckBuffer(data, length)) return bad;
    std::vector<std::uint8_t> bytes(data, data + length);
    state.log.push_back({Call::SendFeatureReport, itf, true, bytes});
    int taken = device.GetModel().SendFeatureReport(device, itf, bytes);
    return taken < 0 ? -EPIPE : std::min(taken, static_cast<int>(length));
  });
}

int HID_API_EXPORT HID_API_CALL hid_get_feature_report(hid_device* dev, unsigned char* data,
                                                       size_t length) {
  return GetReport(dev, kGetFeature, data, length);
}

int HID_API_EXPORT HID_API_CALL hid_get_input_report(hid_device* dev, unsigned char* data,
                                                     size_t length) {
  return GetReport(dev, kGetInput, data, length);
}

int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device* dev, unsigned char* data,
                                                 size_t length, int milliseconds) {
  detail::Lookup found = detail::FindHandle(dev, "hid_read_timeout");
  if (found.handle == nullptr) {
    errno = EBADF;
    return -1;
  }
  hid_device_* handle = found.handle;
  Device::State& state = found.device->GetState();
  SleepLatency(state);
  StateLock lock(state);
  ClearError(handle);
  std::optional<Fault> fault = CountCall(state, Call::Read);
  if (Acts(fault, Fault::Action::Fail)) {
    return Fail(handle, fault->errnoValue,
                fault->errorText.empty() ? Compose("", fault->errnoValue) : fault->errorText);
  }
  if (Acts(fault, Fault::Action::Unplug) || Acts(fault, Fault::Action::UnplugDuring)) {
    Bus::Instance().Unplug(found.device);
  }
  if (data == nullptr && length != 0) return Fail(handle, EFAULT, Compose("", EFAULT));

  // Only a report that is due, an unplug or a close ends the wait.
  using Clock = std::chrono::steady_clock;
  // Only the front is looked at, so reports come out in queue order: a late one at the front holds
  // back those behind it even when they are due.
  auto due = [&] { return !handle->input.empty() && handle->input.front().due <= Clock::now(); };
  auto ready = [&] { return due() || Dead(handle, state) || !handle->open; };
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
  if (!ready() && milliseconds != 0) {
    ++handle->readersWaiting;
    // Every wake-up tests the conditions again, so a notify that changes nothing for this handle
    // just leads to another wait. With 100 ms left and a report due in 30 ms, the wait is set to
    // end after 30 ms.
    while (!ready() && (milliseconds < 0 || Clock::now() < deadline)) {
      // A late report wakes the reader when it falls due.
      auto wake = milliseconds < 0 ? Clock::time_point::max() : deadline;
      if (!handle->input.empty()) wake = std::min(wake, handle->input.front().due);
      if (wake == Clock::time_point::max()) {
        state.cv.wait(lock.Unique());
      } else {
        state.cv.wait_until(lock.Unique(), wake);
      }
    }
    --handle->readersWaiting;
  }
  // Nothing is written to the handle here: hid_close has cleared its error, and only errno tells
  // the caller what happened.
  if (!handle->open) {
    errno = EBADF;
    return -1;
  }
  // hidapi polls before it reads when there is a time-out, and poll reports
  // the unplug even with reports still queued.
  if (milliseconds >= 0 && Dead(handle, state)) return Fail(handle, ENODEV, kPollError);
  if (!due()) {
    // A dead handle gets this far only with a negative time-out. A blocking reader thus receives
    // the due reports left in the queue first and EIO after them, while a timed one has already
    // failed above. On a live handle 0 means that no report was due in time.
    return Dead(handle, state) ? Fail(handle, EIO, Compose("", EIO)) : 0;
  }
  std::vector<std::uint8_t> report = std::move(handle->input.front().bytes);
  handle->input.pop_front();
  // A report longer than the buffer is cut and the rest is gone, since its entry has already left
  // the queue.
  std::size_t n = std::min(length, report.size());
  if (n > 0) std::memcpy(data, report.data(), n);
  return static_cast<int>(n);
}

int HID_API_EXPORT HID_API_CALL hid_read(hid_device* dev, unsigned char* data, size_t length) {
  detail::Lookup found = detail::FindHandle(dev, "hid_read");
  if (found.handle == nullptr) {
    errno = EBADF;
    return -1;
  }
  bool blocking = false;
  {
    StateLock lock(found.device->GetState());
    blocking = found.handle->blocking;
  }
  // The lock is released before this call, which takes it again and may wait. The read is counted
  // and its faults act in there, so one hid_read counts once.
  return hid_read_timeout(dev, data, length, blocking ? -1 : 0);
}

int HID_API_EXPORT HID_API_CALL hid_set_nonblocking(hid_device* dev, int nonblock) {
  detail::Lookup found = detail::FindHandle(dev, "hid_set_nonblocking");
  if (found.handle == nullptr) {
    errno = EBADF;
    return -1;
  }
  StateLock lock(found.device->GetState());
  found.handle->blocking = nonblock == 0;
  return 0;
}

// ---- Strings and information ----

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_get_device_info(hid_device* dev) {
  return DeviceInfo(dev, "hid_get_device_info");
}

int HID_API_EXPORT_CALL hid_get_manufacturer_string(hid_device* dev, wchar_t* string,
                                                    size_t maxlen) {
  return GetString(dev, "hid_get_manufacturer_string", StringKind::Manufacturer, string, maxlen);
}

int HID_API_EXPORT_CALL hid_get_product_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  return GetString(dev, "hid_get_product_string", StringKind::Product, string, maxlen);
}

int HID_API_EXPORT_CALL hid_get_serial_number_string(hid_device* dev, wchar_t* string,
                                                     size_t maxlen) {
  return GetString(dev, "hid_get_serial_number_string", StringKind::Serial, string, maxlen);
}

int HID_API_EXPORT_CALL hid_get_indexed_string(hid_device* dev, int, wchar_t*, size_t) {
  detail::Lookup found = detail::FindHandle(dev, "hid_get_indexed_string");
  if (found.handle == nullptr) {
    errno = EBADF;
    return -1;
  }
  StateLock lock(found.device->GetState());
  // Sets the handle's text directly and leaves errno alone, unlike Fail.
  found.handle->hasError = true;
  found.handle->error = L"hid_get_indexed_string: not supported by hidraw";
  return -1;
}

HID_API_EXPORT const wchar_t* HID_API_CALL hid_error(hid_device* dev) {
  if (dev == nullptr) return tlGlobalError.set ? tlGlobalError.text.c_str() : kSuccess;
  detail::Lookup found = detail::FindHandle(dev, "hid_error");
  if (found.handle == nullptr) return kNotAHandle;
  StateLock lock(found.device->GetState());
  // The pointer leads into the handle's own string, so it holds only until the next call that
  // clears or sets the error. Asking does not clear it.
  return found.handle->hasError ? found.handle->error.c_str() : kSuccess;
}
