#include "service/keyboard_parts.h"

#include "devices/driver_settings.h"
#include "registry/device_registry.h"
#include "registry/hot_plug_watcher.h"
#include "serving/pipe_server.h"
#include "serving/request_handler.h"

namespace halcy {
namespace {

class KeyboardServiceParts : public ServiceParts {
 public:
  explicit KeyboardServiceParts(const std::atomic<bool>& stopping)
      : registry_(MakeDeviceFactory(DriverSettings{.stopping = &stopping})),
        handler_(registry_),
        pipeServer_(handler_, DefaultPipeEndpoint()),
        hotPlug_(registry_) {}

  void RescanDevices() override { registry_.RescanDevices(); }
  void ClearDevices() override { registry_.ClearDevices(); }
  int RunPipeServer() override { return pipeServer_.RunPipeServer(); }
  void StopPipeServer() override { pipeServer_.Stop(); }
  int RunHotPlugWatcher() override { return hotPlug_.RunHotPlugWatcher(); }
  void CloseHotPlugWatcher() override { hotPlug_.Close(); }

 private:
  // Declared in the order they depend on each other; they end in reverse.
  DeviceRegistry registry_;
  RequestHandler handler_;
  PipeServer pipeServer_;
  HotPlugWatcher hotPlug_;
};

}  // namespace

std::unique_ptr<ServiceParts> MakeKeyboardServiceParts(const std::atomic<bool>& stopping) {
  return std::make_unique<KeyboardServiceParts>(stopping);
}

}  // namespace halcy
