#pragma once

#include <hidapi.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "devices/command_table.h"
#include "devices/hid_handle.h"
#include "devices/model_descriptor.h"
#include "wire/pipe_message.h"

namespace halcy {

inline constexpr std::uint8_t kNoKey = 255;

// A HID record's serial number as text: printable ASCII kept, anything else
// written as \uXXXX; empty when the record has none.
std::string SerialNumberText(const wchar_t* serial);

// True when hidapi holds an error text for the handle. The library answers
// L"Success" after a call that went well, so only another text is an error.
bool HandleHasError(hid_device* device);

// The abstract keyboard device. The registry owns each object; the object
// owns its paths and its hidapi handles.
class HCDevice {
 public:
  // One interface serves reads and writes.
  HCDevice(const hid_device_info& record, std::uint32_t id, DeviceType type);
  // Two interfaces: `readPath` from record A, `writePath` from record B.
  HCDevice(const hid_device_info& recordA, const hid_device_info& recordB, std::uint32_t id,
           DeviceType type);

  HCDevice(const HCDevice&) = delete;
  HCDevice& operator=(const HCDevice&) = delete;

  // Client key code to the model's key index; kNoKey when there is none.
  virtual std::uint8_t KeyIndex(std::uint8_t keyCode) const = 0;
  virtual ~HCDevice();
  // Opens the handles and initialises the keyboard; true when it may be listed.
  virtual bool Open() = 0;
  // Runs one client request; fills `response` with Fill, or leaves it empty
  // for no reply.
  virtual void HandleRequest(const PipeRequest& request, PipeResponse& response) = 0;

  // Looks at the open handle without waiting: false, with gone set, when the
  // keyboard behind it has vanished. Only while no request runs on it.
  bool ProbeConnected();

  // The common reply to command 47: version bytes, then the write path.
  void IdentifyReply(PipeResponse& response) const;

  DeviceType modelType() const { return modelType_; }
  std::uint8_t interfaceCount() const { return interfaceCount_; }

  std::uint32_t deviceId = 0;
  // Views of the handles below; null until OpenHandles opened them.
  hid_device* writeDevice = nullptr;
  hid_device* readDevice = nullptr;
  std::string writePath;
  std::string readPath;
  std::string serialNumber;  // of record A, as SerialNumberText gives it
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint8_t versionBytes[3] = {0, 0, 0};
  std::uint8_t layoutCode = 0;
  // Shared between the scanning thread and the pipe server thread.
  std::atomic<bool> present{false};
  std::atomic<bool> busy{false};
  std::atomic<bool> gone{false};
  bool isOpen = false;

 protected:
  // After a failed hidapi call on the keyboard: sets gone when the system
  // says the device is no longer there. True when gone.
  bool NoteFailure();

  // The first steps of every model's Open: open the read interface, then the
  // write interface (or share the read handle). False only when a second
  // interface cannot be opened.
  bool OpenHandles();

  // Every model's HandleRequest: the row of the table for the request's kind
  // and command, its arguments and key checked, command 47 answered here, and
  // `run(row, keyIndex)` for any other row. The response is filled once, or
  // not at all for a kind the router passes none of and, unless the model
  // answers them, commands its table lacks.
  template <class Handler, class Run>
  void Dispatch(std::span<const CommandRow<Handler>> table, const Refusal& refusal,
                const PipeRequest& request, PipeResponse& response, Run&& run);

 private:
  const DeviceType modelType_;
  const std::uint8_t interfaceCount_;
  HidHandle readHandle_;
  HidHandle writeHandle_;  // only with two interfaces
};

template <class Handler, class Run>
void HCDevice::Dispatch(std::span<const CommandRow<Handler>> table, const Refusal& refusal,
                        const PipeRequest& request, PipeResponse& response, Run&& run) {
  if (request.kind != Query && request.kind != Command) return;
  const CommandRow<Handler>* row = FindCommand(table, request);
  RowReply reply{refusal.status};
  if (row == nullptr) {
    if (!refusal.answersUnknown) return;
  } else if (row->command == kCommandIdentify) {
    IdentifyReply(response);
    return;
  } else if (HasArguments(*row, request)) {
    // The key code is the first argument byte.
    const std::uint8_t key = row->scope == Scope::Key ? KeyIndex(request.At(kHeaderSize)) : kNoKey;
    // Nothing runs for a key the keyboard does not have.
    if (row->scope != Scope::Key || key != kNoKey) reply = run(*row, key);
  }
  response.Fill(deviceId, productId, reply.status, reply.payload.data(), reply.payload.size());
}

}  // namespace halcy
