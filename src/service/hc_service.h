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

// The stop request of one service run. The stop sequence sets it once; the
// worker waits on it, and the drivers and any thread left running read it
// through a share of their own, so it outlives every one of them.
class StopSignal {
 public:
  void Set();
  // Set, because a part the service cannot go on without has ended; the
  // service then stops itself with `exitCode`. The first reason stays.
  void Fail(std::uint32_t exitCode);
  bool IsSet() const { return flag_.load(); }
  // 0 unless Fail() came first.
  std::uint32_t FailureCode() const { return failure_.load(); }
  // True once set; false when `timeout` passed first.
  bool WaitFor(std::chrono::milliseconds timeout);
  // The flag alone, as the drivers read it; it keeps the whole signal alive.
  static std::shared_ptr<const std::atomic<bool>> Flag(const std::shared_ptr<StopSignal>& signal);

 private:
  std::atomic<bool> flag_{false};
  std::atomic<std::uint32_t> failure_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Error entries for the service's parts, usable from any thread. Once the
// service object has gone, entries are dropped instead of reaching an event
// log that may have gone with it.
class ServiceErrorLog {
 public:
  ServiceErrorLog(EventLog& eventLog, const wchar_t* serviceName);
  void Error(const std::wstring& message, EventId id = EventPartFailed);
  void Detach();

 private:
  std::mutex mutex_;
  EventLog* eventLog_;
  const wchar_t* serviceName_;
};

// What the keyboard service brings up and tears down: the registry with its
// lock, the pipe server and the hot-plug watcher. Constructing the parts
// creates the registry lock and touches no keyboard; destroying them deletes
// the lock and the endpoint.
class ServiceParts {
 public:
  virtual ~ServiceParts() = default;
  // Creates the endpoint, so that clients can connect (and wait) from the
  // moment the service reports running. 0, or the platform's error code once
  // the reason has gone to the error log.
  virtual ErrorCode Listen() = 0;
  virtual void RescanDevices() = 0;
  virtual void ClearDevices() = 0;
  // Thread functions and the calls from the stop sequence that end them. A
  // failure that ends a thread, or leaves it less useful, is logged by the
  // parts with its reason.
  virtual int RunPipeServer() = 0;
  virtual void StopPipeServer() = 0;
  // `watching` runs on the watcher's thread once it receives events, before
  // it handles the first one; not at all when the watcher cannot start.
  virtual int RunHotPlugWatcher(const std::function<void()>& watching) = 0;
  virtual void CloseHotPlugWatcher() = 0;
  // After the system resumed: queues the replay of every listed keyboard's
  // lighting to the keyboards' own turns and returns at once.
  virtual void ReplayLighting() {}
};

// The exit code of a start whose endpoint failed without a code of its own.
inline constexpr ErrorCode kEndpointFailed = 1066;  // ERROR_SERVICE_SPECIFIC_ERROR
// The exit code of a service that stopped itself because its pipe server or
// its hot-plug watcher ended; the reason is in the event log.
inline constexpr ErrorCode kPartEnded = 1066;

struct ServicePartsContext {
  // Set when the stop begins, so that a driver waiting on a keyboard that does
  // not answer gives up.
  std::shared_ptr<const std::atomic<bool>> stopping;
  std::shared_ptr<ServiceErrorLog> errorLog;
};

using ServicePartsFactory =
    std::function<std::unique_ptr<ServiceParts>(const ServicePartsContext& context)>;

struct KeyboardServiceSettings {
  // How often the idle worker wakes without a stop; a stop wakes it at once.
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

class PipeGate;

// The keyboard service. Its start creates the endpoint before the service
// reports running; its worker starts the hot-plug watcher, has the first scan
// run once the watcher receives events, and only then serves clients; its
// stop ends them in order.
class CHCService : public CServiceBase {
 public:
  CHCService(ServiceControl& control, EventLog& eventLog, ThreadPool& threads,
             ServicePartsFactory makeParts, KeyboardServiceSettings settings = {});
  ~CHCService() override;

  void OnStart(std::uint32_t argc, wchar_t** argv) override;
  void OnStop() override;
  // Queues the lighting replay; the control thread does not wait for it.
  void OnSystemResume() override;

  void QueueWorker();
  void RunWorker();

 private:
  void OpenEndpoint();
  void StartThreads();
  void EndThread(std::unique_ptr<ServiceThread>& thread);
  void ForgetResumeParts();

  ThreadPool& threads_;
  ServicePartsFactory makeParts_;
  KeyboardServiceSettings settings_;
  std::shared_ptr<StopSignal> stopRequested_ = std::make_shared<StopSignal>();
  std::shared_ptr<ServiceErrorLog> errorLog_;
  StoppedEvent stoppedEvent_;
  std::atomic<bool> workerQueued_{false};
  // The worker's very end, after a stop of its own: the object must outlive it.
  bool workerRuns_ = false;
  StoppedEvent workerEnded_;
  // Shared with the threads that use them, so that a thread left running
  // keeps the registry and its lock alive.
  std::shared_ptr<ServiceParts> parts_;
  std::shared_ptr<PipeGate> pipeGate_;
  // The parts a power event reaches, from whichever thread it comes on;
  // cleared before the stop tears them down.
  std::mutex resumeMutex_;
  std::shared_ptr<ServiceParts> resumeParts_;
  std::unique_ptr<ServiceThread> pipeThread_;
  std::unique_ptr<ServiceThread> hotPlugThread_;
};

}  // namespace halcy
