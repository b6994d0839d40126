#include "service/keyboard_parts.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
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
#include "service/sleep_watcher.h"
#include "service/text.h"
#include "serving/pipe_server.h"
#include "serving/request_handler.h"

namespace halcy {
namespace {

// Every failure of the pipe server (the endpoint, an instance, the serving
// loop) is an error entry with its reason, as it happens.
PipeServerOptions ReportingOptions(std::shared_ptr<ServiceErrorLog> errorLog) {
  PipeServerOptions options;
  options.seats = SystemLoginSessions();
  options.onFailure = [errorLog](const std::string& reason) {
    if (errorLog) errorLog->Error(L"Pipe server: " + Widen(reason));
  };
  return options;
}

// HALCY_RESTORE_LIGHTING=off (or 0, no, false) keeps lighting from being put back.
bool RestoreWanted() {
  const char* value = std::getenv("HALCY_RESTORE_LIGHTING");
  if (value == nullptr) return true;
  const std::string_view text = value;
  return !(text == "0" || text == "off" || text == "no" || text == "false");
}

// The lighting replay after a resume, on a thread of its own so that neither
// the control handler nor the resume watcher waits for the keyboards. One at
// a time; a resume announced while one waits adds nothing (one wake-up comes
// as several events).
class ReplayQueue {
 public:
  explicit ReplayQueue(std::function<void()> replay)
      : replay_(std::move(replay)), thread_([this] { Run(); }) {}
  ~ReplayQueue() {
    Close();
    thread_.join();
  }
  void Post() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    pending_ = true;
    changed_.notify_all();
  }
  // No replay after this, not even one asked for already.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    pending_ = false;
    changed_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return closed_ || pending_; });
      if (closed_) return;
      pending_ = false;
      lock.unlock();
      try {
        replay_();
      } catch (...) {
      }
      lock.lock();
    }
  }

  std::function<void()> replay_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool pending_ = false;
  bool closed_ = false;
  std::thread thread_;
};

class KeyboardServiceParts : public ServiceParts {
 public:
  explicit KeyboardServiceParts(const ServicePartsContext& context)
      : errorLog_(context.errorLog),
        lighting_(LightingSettings{.directory = DefaultStateDirectory(),
                                   .restore = RestoreWanted(),
                                   .log = [this](const std::wstring& text) { LogError(text); }}),
        registry_(MakeDeviceFactory(DriverSettings{.stopping = context.stopping}),
                  SupportedDeviceTable(), &lighting_),
        handler_(registry_, &lighting_),
        pipeServer_(handler_, DefaultPipeEndpoint(), ReportingOptions(context.errorLog)),
        hotPlug_(registry_),
        replay_([this] { RestoreAfterResume(); }),
        sleep_([this] { replay_.Post(); }) {
    sleepThread_ = std::thread([this] {
      if (sleep_.Run() != 0) {
        LogError(L"Watching for the system's resume failed: " + Widen(sleep_.LastError()));
      }
    });
  }
  ~KeyboardServiceParts() override {
    sleep_.Close();
    if (sleepThread_.joinable()) sleepThread_.join();
  }

  ErrorCode Listen() override {
    if (pipeServer_.Listen()) return 0;
    const std::uint32_t code = pipeServer_.LastErrorCode();
    // A failure must not read as success to the manager.
    return code != 0 ? code : static_cast<ErrorCode>(EIO);
  }
  void RescanDevices() override { registry_.RescanDevices(); }
  void ClearDevices() override {
    registry_.ClearDevices();
    lighting_.Flush();
  }
  int RunPipeServer() override { return pipeServer_.RunPipeServer(); }
  void StopPipeServer() override { pipeServer_.Stop(); }
  int RunHotPlugWatcher(const std::function<void()>& watching) override {
    const int result = hotPlug_.RunHotPlugWatcher(watching);
    // Scans then happen only at the next start: the service is less useful.
    if (result != 0) LogError(L"Hot-plug watcher: " + Widen(hotPlug_.LastError()));
    return result;
  }
  void CloseHotPlugWatcher() override {
    // No replay after the stop began, as no scan.
    sleep_.Close();
    replay_.Close();
    hotPlug_.Close();
  }
  void ReplayLighting() override { replay_.Post(); }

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
    if (errorLog_) errorLog_->Error(text);
  }

  // Declared in the order they depend on each other; they end in reverse.
  std::shared_ptr<ServiceErrorLog> errorLog_;
  LightingMemory lighting_;
  DeviceRegistry registry_;
  RequestHandler handler_;
  PipeServer pipeServer_;
  HotPlugWatcher hotPlug_;
  ReplayQueue replay_;
  SleepWatcher sleep_;
  std::thread sleepThread_;
};

}  // namespace

std::unique_ptr<ServiceParts> MakeKeyboardServiceParts(const ServicePartsContext& context) {
  return std::make_unique<KeyboardServiceParts>(context);
}

}  // namespace halcy
