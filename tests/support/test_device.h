/*
 * Lets a test run the registry on emulated keyboards and decide how each device behaves. The Plug
 * functions put a keyboard on the simulated bus with the ids and usages that `kTestTable` lists,
 * and a registry built with that table and `MakeTestFactory` gets its `TestDevice` objects from
 * the factory. The options object is shared between test and factory, so the test can still change
 * it after the registry exists.
 */
#pragma once
// A device driver for tests of the registry and the request routes: it opens
// its handles like every model and answers requests through a callback.

#include <functional>
#include <memory>
#include <string>

#include "devices/alto/hc_device_alto.h"
#include "devices/basso/hc_device_basso.h"
#include "devices/corvo/hc_device_corvo.h"
#include "devices/hc_device.h"
#include "hidsim.h"
#include "registry/device_registry.h"

namespace halcy::testing {

class TestDevice : public HCDevice {
 public:
  TestDevice(const hid_device_info& record, std::uint32_t id, DeviceType type = DeviceTypeCorvo)
      : HCDevice(record, id, type) {}
  // The two-record form serves a model whose table row selects two different interfaces.
  TestDevice(const hid_device_info& recordA, const hid_device_info& recordB, std::uint32_t id,
             DeviceType type = DeviceTypeBasso)
      : HCDevice(recordA, recordB, id, type) {}
  using Handler = std::function<void(TestDevice&, const PipeRequest&, PipeResponse&)>;

  std::uint8_t KeyIndex(std::uint8_t) const override { return kNoKey; }
  // The handles are opened first, so with `openResult` false the device has still tried them
  // before it reports failure.
  bool Open() override { return OpenHandles() && openResult; }
  void HandleRequest(const PipeRequest& request, PipeResponse& response) override {
    // Counted before the handler runs, and also when none is set; in that case the response is
    // left as it was passed in.
    ++requests;
    if (handler) handler(*this, request, response);
  }

  bool openResult = true;
  int requests = 0;
  Handler handler;
};

// Options the factory gives every device it creates.
struct TestFactoryOptions {
  bool openResult = true;
  TestDevice::Handler handler;
  std::uint8_t version[3] = {0, 0, 0};
};

// A factory of TestDevices that remembers how often it was called.
inline DeviceFactory MakeTestFactory(std::shared_ptr<TestFactoryOptions> options,
                                     std::shared_ptr<int> created = nullptr) {
  // Both pointers are captured by value, which keeps the options and the counter alive as long as
  // the factory. The options are read at each call, so a change reaches devices created later, not
  // those already made.
  return [options, created](std::uint8_t type, const hid_device_info& a, const hid_device_info& b,
                            std::uint32_t id) -> std::unique_ptr<HCDevice> {
    // Counts creations, not successful opens: a device whose `Open` returns false is included.
    if (created) ++*created;
    // Only Basso takes both records; for other types `b` is ignored.
    std::unique_ptr<TestDevice> device = type == DeviceTypeBasso
                                             ? std::make_unique<TestDevice>(a, b, id, type)
                                             : std::make_unique<TestDevice>(a, id, type);
    device->openResult = options->openResult;
    device->handler = options->handler;
    for (int i = 0; i < 3; ++i) device->versionBytes[i] = options->version[i];
    return device;
  };
}

// The table and the Plug functions share these ids, so a plugged keyboard and its row stay in
// step.
inline constexpr std::uint16_t kTestVendor = 0x1234;
inline constexpr std::uint16_t kTestAlto = 0x0001;
inline constexpr std::uint16_t kTestBasso = 0x0002;
inline constexpr std::uint16_t kTestCorvo = 0x0003;

// The supported-device table with the test ids, rows as the product has them.
inline const SupportedDevice kTestTable[] = {
    {DeviceTypeAlto, kTestVendor, kTestAlto, {0, 0xFFA1, 0x00A5}, {0, 0xFFA1, 0x00A5}},
    {DeviceTypeBasso, kTestVendor, kTestBasso, {2, 0xFF00, 0xFF00}, {1, 0xFFC2, 0x0004}},
    {DeviceTypeCorvo, kTestVendor, kTestCorvo, {1, 0x0001, 0x0080}, {1, 0x0001, 0x0080}},
};

// Emulated keyboards with the interfaces the table selects.
inline std::shared_ptr<hidsim::Device> PlugAlto(const std::string& path) {
  // One interface is enough here, because the Alto row names the same interface, usage page and
  // usage twice.
  auto device =
      std::make_shared<hidsim::Device>(std::vector<hidsim::InterfaceInfo>{hidsim::MakeInterface(
                                           path, kTestVendor, kTestAlto, 0xFFA1, 0x00A5, 0)},
                                       std::make_shared<hidsim::Model>());
  // The bus and the caller hold the same object, so a test can later hand the result to `Unplug`.
  hidsim::Bus::Instance().Plug(device);
  return device;
}

inline std::shared_ptr<hidsim::Device> PlugCorvo(const std::string& path) {
  auto device =
      std::make_shared<hidsim::Device>(std::vector<hidsim::InterfaceInfo>{hidsim::MakeInterface(
                                           path, kTestVendor, kTestCorvo, 0x0001, 0x0080, 1)},
                                       std::make_shared<hidsim::Model>());
  hidsim::Bus::Instance().Plug(device);
  return device;
}

inline std::shared_ptr<hidsim::Device> PlugBasso(const std::string& prefix,
                                                 bool withSecond = true) {
  // Interface 0, with usage 0x0001/0x0006, matches neither half of the Basso row, so a scan has
  // one to pass over. Interface 2 matches the first half.
  std::vector<hidsim::InterfaceInfo> interfaces{
      hidsim::MakeInterface(prefix + ":0", kTestVendor, kTestBasso, 0x0001, 0x0006, 0),
      hidsim::MakeInterface(prefix + ":2", kTestVendor, kTestBasso, 0xFF00, 0xFF00, 2)};
  // Interface 1 matches the second half of the row; without it the keyboard shows only one of its
  // two selected interfaces.
  if (withSecond) {
    interfaces.push_back(
        hidsim::MakeInterface(prefix + ":1", kTestVendor, kTestBasso, 0xFFC2, 0x0004, 1));
  }
  auto device = std::make_shared<hidsim::Device>(interfaces, std::make_shared<hidsim::Model>());
  hidsim::Bus::Instance().Plug(device);
  return device;
}

}  // namespace halcy::testing
