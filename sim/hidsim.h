#pragma once
// hidsim: the hidapi C API over emulated HID devices. Tests and demonstration
// runs control it through this header; the code under test sees only
// <hidapi.h>.

#include <hidapi.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace hidsim {

// The hidapi calls that touch a device, as counted by fault scripts and
// named in the report log.
enum class Call {
  Any,
  Open,
  SendFeatureReport,
  GetFeatureReport,
  Write,
  Read,
  GetInputReport,
};

// One HID interface (top-level collection) as enumeration reports it.
struct InterfaceInfo {
  std::string path;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t usagePage = 0;
  std::uint16_t usage = 0;
  int interfaceNumber = -1;
  // Enumeration gives these as empty strings unless set.
  std::wstring serialNumber;
  std::wstring manufacturer;
  std::wstring product;
  std::uint16_t releaseNumber = 0;
};

class Device;

// The keyboard's side of the wire. One model serves every interface of its
// device; `itf` tells which interface a call came in on. Calls arrive on the
// caller's thread, one at a time per device (the device lock is held). From a
// call the model may use its Device freely (PushInput, Arm, Log, ...) and may
// plug or unplug devices on the Bus; it must not call the hid_* functions.
// A call that returns -1 fails with EPIPE, as a stalled USB request does.
class Model {
 public:
  virtual ~Model() = default;

  // A feature report from the host, data[0] being the report id. Return the
  // bytes taken (normally data.size()) or -1 to fail the call.
  virtual int SendFeatureReport(Device& device, int itf, std::span<const std::uint8_t> data);
  // Fill `out` (out[0] holds the requested report id). Return the bytes of the
  // report, report id included, as hid_get_feature_report does; -1 fails.
  virtual int GetFeatureReport(Device& device, int itf, std::span<std::uint8_t> out);
  // An output report from the host. Return the bytes taken or -1. Replies go
  // back with Device::PushInput.
  virtual int Write(Device& device, int itf, std::span<const std::uint8_t> data);
  // hid_get_input_report, same contract as GetFeatureReport. Fails by default.
  virtual int GetInputReport(Device& device, int itf, std::span<std::uint8_t> out);
};

// A scripted fault, armed on one device. Calls are counted per device from
// the moment the fault is armed; the nth call of the kind triggers it (1 is
// the next one).
struct Fault {
  enum class Action {
    Fail,          // the call returns -1 with errnoValue and errorText
    Unplug,        // the device is unplugged before the call: it fails with ENODEV
    UnplugDuring,  // the model sees the call, then the device is gone and the call fails with
                   // ENODEV
    // The answer comes `delay` late. A get (feature or input report) blocks
    // that long first; past the host time-out it fails with ETIMEDOUT, as
    // the kernel gives up on a control transfer, and the model is not asked.
    // After a write or a sent feature report the model takes the report at
    // once, and the input reports it pushes in answer arrive `delay` later.
    Late,
    // The answer never comes: a get blocks for the host time-out and fails
    // with ETIMEDOUT; after a write or a sent feature report the input
    // reports pushed in answer are lost. A read is not affected.
    Silent,
  };
  // An unplugged device fails each call as hidraw does: the feature ioctls and
  // hid_write with ENODEV, a blocking read (once its queued reports are read)
  // with EIO, a read with a time-out with hidapi's poll error text.
  // An empty errorText gives the text hidapi would compose from errnoValue,
  // e.g. "ioctl (SFEATURE): Input/output error"; any other is used verbatim.
  // When several faults fall due on one call, the first armed acts and the
  // others are used up. Opens and reads never reach the model: for them
  // UnplugDuring acts as Unplug (an open then fails as a missing path does).
  Call call = Call::Any;
  int nth = 1;
  Action action = Action::Fail;
  int errnoValue = 5;  // EIO
  std::wstring errorText = L"Input/output error";
  std::chrono::milliseconds delay{0};  // for Late
  // Calls the fault acts on, from the nth on: 1 is that call alone, -1 every
  // one from then on.
  int count = 1;
};

// One report on the wire, either way. Reports to the device are logged when
// the model sees them; a hid_get_feature_report request is logged as its
// report id byte, the reply as the bytes returned. Input reports are logged
// when pushed.
struct Report {
  Call call;
  int itf;  // index of the interface in the device
  bool toDevice;
  std::vector<std::uint8_t> bytes;
};

// One emulated device: its interfaces, the model behind them, its faults and
// its log. Shared by the bus and by the test that made it.
class Device : public std::enable_shared_from_this<Device> {
 public:
  Device(std::vector<InterfaceInfo> interfaces, std::shared_ptr<Model> model);

  const std::vector<InterfaceInfo>& Interfaces() const { return interfaces_; }
  Model& GetModel() { return *model_; }
  template <class M>
  M& ModelAs() {
    return static_cast<M&>(*model_);
  }

  // Queues an input report on interface `itf` for hid_read: as hidraw does,
  // every handle open on that interface gets a copy, and a report sent while
  // none is open is lost (it is still logged). The bytes are what hid_read
  // returns, report id first when the device numbers its reports. Callable
  // from a model (under the device lock) or from any thread.
  void PushInput(int itf, std::vector<std::uint8_t> report);

  void Arm(Fault fault);
  // Drops the faults not yet triggered.
  void Disarm();
  // How long the host waits on a control transfer the device does not
  // answer before it fails the call (Fault::Late, Fault::Silent). The
  // kernel's own wait, 5 s, unless a test makes it shorter.
  void SetHostTimeout(std::chrono::milliseconds timeout);
  // Every HID call on this device sleeps this long first (a USB frame, say),
  // without holding the device lock.
  void SetLatency(std::chrono::microseconds latency);

  std::vector<Report> Log() const;
  void ClearLog();
  // Calls made on this device so far, of one kind or of all.
  int CallCount(Call call = Call::Any) const;

  bool Plugged() const;

  // Implementation detail of the C API; not for tests.
  struct State;
  State& GetState() { return *state_; }

 private:
  std::vector<InterfaceInfo> interfaces_;
  std::shared_ptr<Model> model_;
  std::shared_ptr<State> state_;
};

// Misuse of the C API seen by the bus. `what` is one of "double close",
// "use after close", "unknown handle" (a pointer hid_open_path never gave),
// "null handle", "close during read" (a hid_close while another thread is
// blocked reading the same handle).
struct Violation {
  std::string what;  // "double close", "use after close", ...
  std::string path;
  std::string call;  // the hidapi function, e.g. "hid_write"
};

// The emulated machine: what is plugged, in enumeration order, and the
// handles open on it. There is one per process, as there is one hidapi.
class Bus {
 public:
  static Bus& Instance();

  // Appends the device's interfaces to the enumeration order.
  void Plug(std::shared_ptr<Device> device);
  // Removes its interfaces; open handles fail from now on with ENODEV.
  void Unplug(const std::shared_ptr<Device>& device);
  // Interfaces of all plugged devices in enumeration order, by path. Paths not
  // listed keep their relative order after the listed ones.
  void SetEnumerationOrder(const std::vector<std::string>& paths);
  // Unplugs everything, forgets violations and handle counts.
  void Reset();

  std::vector<std::shared_ptr<Device>> Devices() const;
  int OpenHandleCount() const;
  // Paths of the handles open now, one per handle, in opening order.
  std::vector<std::string> OpenHandlePaths() const;
  int OpenCount(const std::string& path) const;   // hid_open_path successes
  int CloseCount(const std::string& path) const;  // hid_close calls
  std::vector<Violation> Violations() const;

  // Devices named by HIDSIM_DEVICES (comma-separated model names, such as
  // "alto,basso,corvo") are plugged the first time the C API is used, unless
  // a test has already touched the bus.
  // `index` counts the devices made from that name so far (0, 1, ...), so a
  // maker can give each one its own paths.
  using ModelMaker = std::function<std::shared_ptr<Device>(int index)>;
  static void RegisterModel(const std::string& name, ModelMaker maker);
  // A device of a registered model, or null for an unknown name.
  static std::shared_ptr<Device> MakeDevice(const std::string& name, int index);
  // Names of the registered models, sorted.
  static std::vector<std::string> ModelNames();

 private:
  Bus() = default;
};

// Builds InterfaceInfo rows without spelling every field.
InterfaceInfo MakeInterface(std::string path, std::uint16_t vendorId, std::uint16_t productId,
                            std::uint16_t usagePage, std::uint16_t usage, int interfaceNumber);

}  // namespace hidsim
