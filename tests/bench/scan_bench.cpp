// The registry's scan and the service-level lists, in process (Google
// Benchmark). Each figure has its floor beside it in the same run:
//   RescanDevices, three keyboards among 500 other HID interfaces, against
//   the bare hid_enumerate / hid_free_enumeration calls a scan makes;
//   the device info list with 113 keyboards (the most a reply holds)
//   against the service version, the handler's cheapest reply.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "devices/model_descriptor.h"
#include "generic_model.h"
#include "hidsim.h"
#include "registry/device_registry.h"
#include "serving/request_handler.h"

namespace {

constexpr int kOtherInterfaces = 500;

// Mice, hubs, headsets: 500 interfaces of other makers, before and after
// the keyboards in enumeration order.
void PlugOtherInterfaces(int first, int count) {
  for (int i = first; i < first + count; ++i) {
    hidsim::Bus::Instance().Plug(hidsim::MakeGenericDevice({hidsim::MakeInterface(
        "bench/other/" + std::to_string(i), static_cast<std::uint16_t>(0x1000 + i % 40),
        static_cast<std::uint16_t>(i), 0x0001, static_cast<std::uint16_t>(2 + i % 4), i % 3)}));
  }
}

void PlugScanBus() {
  hidsim::Bus::Instance().Reset();
  PlugOtherInterfaces(0, kOtherInterfaces / 2);
  for (const char* model : {"alto", "basso", "corvo"}) {
    hidsim::Bus::Instance().Plug(hidsim::Bus::MakeDevice(model, 0));
  }
  PlugOtherInterfaces(kOtherInterfaces / 2, kOtherInterfaces - kOtherInterfaces / 2);
}

// Floor: the enumerations alone, one per row of the supported-device table.
void BM_RescanFloorEnumerate(benchmark::State& state) {
  PlugScanBus();
  for (auto _ : state) {
    for (const halcy::SupportedDevice& row : halcy::SupportedDeviceTable()) {
      hid_device_info* records = hid_enumerate(row.vendorId, row.productId);
      benchmark::DoNotOptimize(records);
      hid_free_enumeration(records);
    }
  }
}
BENCHMARK(BM_RescanFloorEnumerate);

// The scan of a running service: every keyboard known, each only confirmed.
void BM_RescanDevices(benchmark::State& state) {
  PlugScanBus();
  halcy::DeviceRegistry registry(halcy::MakeDeviceFactory({}));
  registry.RescanDevices();
  if (registry.SnapshotDevices().size() != 3) state.SkipWithError("keyboards not registered");
  for (auto _ : state) registry.RescanDevices();
  state.SetLabel(std::to_string(registry.SnapshotDevices().size()) + " keyboards");
}
BENCHMARK(BM_RescanDevices);

class ListFixture {
 public:
  explicit ListFixture(int keyboards)
      : registry_(halcy::MakeDeviceFactory({})), handler_(registry_) {
    hidsim::Bus::Instance().Reset();
    for (int i = 0; i < keyboards; ++i) {
      hidsim::Bus::Instance().Plug(hidsim::Bus::MakeDevice("corvo", i));
    }
    registry_.RescanDevices();
  }
  std::uint32_t Send(std::uint8_t command) {
    const std::uint8_t request[7] = {0, 0, 0, 0, 1, 0, command};
    std::uint32_t length = 0;
    handler_.HandleClientRequest(request, sizeof request, reply_, length);
    return length;
  }
  std::size_t Listed() { return registry_.SnapshotDevices().size(); }

 private:
  halcy::DeviceRegistry registry_;
  halcy::RequestHandler handler_;
  std::uint8_t reply_[halcy::kMessageAreaSize];
};

// Floor: the same handler's fixed 23-byte reply, with the same registry.
void BM_InfoListFloorServiceVersion(benchmark::State& state) {
  ListFixture fixture(113);
  for (auto _ : state) benchmark::DoNotOptimize(fixture.Send(15));
  state.SetLabel(std::to_string(fixture.Send(15)) + "-byte reply");
}
BENCHMARK(BM_InfoListFloorServiceVersion);

void BM_InfoList113(benchmark::State& state) {
  ListFixture fixture(113);
  if (fixture.Listed() != 113) state.SkipWithError("not every keyboard registered");
  for (auto _ : state) benchmark::DoNotOptimize(fixture.Send(13));
  state.SetLabel(std::to_string(fixture.Send(13)) + "-byte reply");
}
BENCHMARK(BM_InfoList113);

// The first scan of a service: three keyboards found, opened and listed.
void BM_FirstScan(benchmark::State& state) {
  PlugScanBus();
  for (auto _ : state) {
    halcy::DeviceRegistry registry(halcy::MakeDeviceFactory({}));
    registry.RescanDevices();
    benchmark::DoNotOptimize(registry.SnapshotDevices());
  }
}
// Last and of a fixed length: hidsim keeps a record of every handle the
// opens give out, and a heap full of them would slow the cases after it.
BENCHMARK(BM_FirstScan)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
