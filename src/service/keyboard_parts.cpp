#include "service/keyboard_parts.h"

#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "devices/driver_settings.h"
#include "lighting/lighting_memory.h"
#include "lighting/state_store.h"
#include "registry/device_registry.h"
#include "registry/hot_plug_watcher.h"
#include "service/event_log.h"
#include "service/sleep_watcher.h"
#include "serving/pipe_server.h"
#include "serving/request_handler.h"

namespace halcy {
namespace {

// HALCY_RESTORE_LIGHTING=off (or 0, no, false) keeps lighting from being put back.
bool RestoreWanted() {
  const char* value = std::getenv("HALCY_RESTORE_LIGHTING");
  if (value == nullptr) return true;
  const std::string_view text = value;
  return !(text == "0" || text == "off" || text == "no" || text == "false");
}

class KeyboardServiceParts : public ServiceParts {
 public:
  explicit KeyboardServiceParts(const std::atomic<bool>& stopping)
      : eventLog_(MakeEventLog()),
        lighting_(LightingSettings{.directory = DefaultStateDirectory(),
                                   .restore = RestoreWanted(),
                                   .log = [this](const std::wstring& text) { LogError(text); }}),
        registry_(MakeDeviceFactory(DriverSettings{.stopping = &stopping}), SupportedDeviceTable(),
                  &lighting_),
        handler_(registry_, &lighting_),
        pipeServer_(handler_, DefaultPipeEndpoint()),
        hotPlug_(registry_),
        sleep_([this] { RestoreAfterResume(); }) {
    sleepThread_ = std::thread([this] {
      if (sleep_.Run() != 0) LogError(L"Watching for the system's resume failed");
    });
  }
  ~KeyboardServiceParts() override {
    sleep_.Close();
    if (sleepThread_.joinable()) sleepThread_.join();
  }

  void RescanDevices() override { registry_.RescanDevices(); }
  void ClearDevices() override {
    registry_.ClearDevices();
    lighting_.Flush();
  }
  int RunPipeServer() override { return pipeServer_.RunPipeServer(); }
  void StopPipeServer() override { pipeServer_.Stop(); }
  int RunHotPlugWatcher() override { return hotPlug_.RunHotPlugWatcher(); }
  void CloseHotPlugWatcher() override {
    // No replay after the stop began, as no scan.
    sleep_.Close();
    hotPlug_.Close();
  }

 private:
  // Through the request handler, as a client's requests go: each keyboard
  // takes them in its turn with the clients' own.
  void RestoreAfterResume() {
    for (const DeviceSummary& summary : registry_.SnapshotDevices()) {
      lighting_.RestoreAgain(summary.deviceId, [this](std::span<const std::uint8_t> request) {
        std::vector<std::uint8_t> reply(kMessageAreaSize);
        std::uint32_t length = 0;
        handler_.HandleClientRequest(request.data(), static_cast<std::uint32_t>(request.size()),
                                     reply.data(), length);
        return length >= kHeaderSize && (reply[6] == StatusOk || reply[6] == StatusDone);
      });
    }
  }

  void LogError(const std::wstring& text) {
    if (!eventLog_) return;
    if (std::unique_ptr<EventSource> source = eventLog_->OpenSource(kServiceName)) {
      source->Report(EventTypeError, kServiceName, text);
    }
  }

  // Declared in the order they depend on each other; they end in reverse.
  std::unique_ptr<EventLog> eventLog_;
  LightingMemory lighting_;
  DeviceRegistry registry_;
  RequestHandler handler_;
  PipeServer pipeServer_;
  HotPlugWatcher hotPlug_;
  SleepWatcher sleep_;
  std::thread sleepThread_;
};

}  // namespace

std::unique_ptr<ServiceParts> MakeKeyboardServiceParts(const std::atomic<bool>& stopping) {
  return std::make_unique<KeyboardServiceParts>(stopping);
}

}  // namespace halcy
