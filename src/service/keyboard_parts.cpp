#include "service/keyboard_parts.h"

#include <cerrno>

#include "devices/driver_settings.h"
#include "registry/device_registry.h"
#include "registry/hot_plug_watcher.h"
#include "service/text.h"
#include "serving/pipe_server.h"
#include "serving/request_handler.h"

namespace halcy {
namespace {

// Every failure of the pipe server (the endpoint, an instance, the serving
// loop) is an error entry with its reason, as it happens.
PipeServerOptions ReportingOptions(std::shared_ptr<ServiceErrorLog> errorLog) {
  PipeServerOptions options;
  options.onFailure = [errorLog](const std::string& reason) {
    if (errorLog) errorLog->Error(L"Pipe server: " + Widen(reason));
  };
  return options;
}

class KeyboardServiceParts : public ServiceParts {
 public:
  explicit KeyboardServiceParts(const ServicePartsContext& context)
      : errorLog_(context.errorLog),
        registry_(MakeDeviceFactory(DriverSettings{.stopping = context.stopping})),
        handler_(registry_),
        pipeServer_(handler_, DefaultPipeEndpoint(), ReportingOptions(context.errorLog)),
        hotPlug_(registry_) {}

  ErrorCode Listen() override {
    if (pipeServer_.Listen()) return 0;
    const std::uint32_t code = pipeServer_.LastErrorCode();
    // A failure must not read as success to the manager.
    return code != 0 ? code : static_cast<ErrorCode>(EIO);
  }
  void RescanDevices() override { registry_.RescanDevices(); }
  void ClearDevices() override { registry_.ClearDevices(); }
  int RunPipeServer() override { return pipeServer_.RunPipeServer(); }
  void StopPipeServer() override { pipeServer_.Stop(); }
  int RunHotPlugWatcher(const std::function<void()>& watching) override {
    const int result = hotPlug_.RunHotPlugWatcher(watching);
    // Scans then happen only at the next start: the service is less useful.
    if (result != 0 && errorLog_) {
      errorLog_->Error(L"Hot-plug watcher: " + Widen(hotPlug_.LastError()));
    }
    return result;
  }
  void CloseHotPlugWatcher() override { hotPlug_.Close(); }

 private:
  std::shared_ptr<ServiceErrorLog> errorLog_;
  // Declared in the order they depend on each other; they end in reverse.
  DeviceRegistry registry_;
  RequestHandler handler_;
  PipeServer pipeServer_;
  HotPlugWatcher hotPlug_;
};

}  // namespace

std::unique_ptr<ServiceParts> MakeKeyboardServiceParts(const ServicePartsContext& context) {
  return std::make_unique<KeyboardServiceParts>(context);
}

}  // namespace halcy
