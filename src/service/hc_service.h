#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "service/service_base.h"
#include "service/thread_pool.h"

namespace halcy {

inline constexpr wchar_t kServiceName[] = L"halcy_tovi-service";
inline constexpr wchar_t kServiceDisplayName[] = L"Halcy Tovi-Service";

// What the keyboard service brings up and tears down: the registry with its
// lock, the pipe server and the hot-plug watcher. Constructing the parts
// creates the registry lock; destroying them deletes it.
class ServiceParts {
 public:
  virtual ~ServiceParts() = default;
  virtual void RescanDevices() = 0;
  virtual void ClearDevices() = 0;
  // Thread functions and the calls from the stop sequence that end them.
  virtual int RunPipeServer() = 0;
  virtual void StopPipeServer() = 0;
  virtual int RunHotPlugWatcher() = 0;
  virtual void CloseHotPlugWatcher() = 0;
};

// Makes the parts; `stopping` is set when the stop begins, so that a driver
// waiting on a keyboard that does not answer gives up.
using ServicePartsFactory =
    std::function<std::unique_ptr<ServiceParts>(const std::atomic<bool>& stopping)>;

struct KeyboardServiceSettings {
  // How often the idle worker looks at the stop flag.
  std::chrono::milliseconds idleInterval{2000};
  // How long the stop waits for the pipe server and the hot-plug thread; one
  // that is still busy after it is left to end with the process.
  std::chrono::milliseconds threadEndTimeout{5000};
};

// A manual-reset event, initially not signalled.
class StoppedEvent {
 public:
  void Set();
  void Wait();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;
};

// The keyboard service: its worker brings up the pipe server, the first scan
// and the hot-plug watcher, then idles; its stop ends them in order.
class CHCService : public CServiceBase {
 public:
  CHCService(ServiceControl& control, EventLog& eventLog, ThreadPool& threads,
             ServicePartsFactory makeParts, KeyboardServiceSettings settings = {});
  ~CHCService() override;

  void OnStart(std::uint32_t argc, wchar_t** argv) override;
  void OnStop() override;

  void QueueWorker();
  void RunWorker();

 private:
  void StartParts();
  void EndThread(std::unique_ptr<ServiceThread>& thread);

  ThreadPool& threads_;
  ServicePartsFactory makeParts_;
  KeyboardServiceSettings settings_;
  std::atomic<bool> stopRequested_{false};
  StoppedEvent stoppedEvent_;
  std::atomic<bool> workerQueued_{false};
  // Shared with the threads that use them, so that a thread left running
  // keeps the registry and its lock alive.
  std::shared_ptr<ServiceParts> parts_;
  std::unique_ptr<ServiceThread> pipeThread_;
  std::unique_ptr<ServiceThread> hotPlugThread_;
};

}  // namespace halcy
