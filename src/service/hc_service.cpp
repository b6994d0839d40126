#include "service/hc_service.h"

#include <utility>

namespace halcy {
namespace {

// Opened once by whichever comes first: the watcher's first scan, or the
// watcher's end without one.
class FirstScan {
 public:
  void Finish(bool byWatcher) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    byWatcher_ = byWatcher;
    changed_.notify_all();
  }
  // True when the watcher ran the scan.
  bool Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return finished_; });
    return byWatcher_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
  bool byWatcher_ = false;
};

// A part that ends while no stop was asked for: the service cannot serve on,
// so it stops with an error code and the manager's failure actions restart it.
void PartEnded(StopSignal& stop, ServiceErrorLog& log, const wchar_t* part) {
  if (stop.IsSet()) return;
  log.Error(std::wstring(part) +
                L" has ended: the service stops with an error, so that it can be started again",
            EventPartEnded);
  stop.Fail(kPartEnded);
}

// OnStart waits for the endpoint only; OnStop for the worker (a driver in the
// first scan gives up on the stop flag), then for each of two threads.
constexpr std::chrono::milliseconds kStartWaitHint{5000};
constexpr std::chrono::milliseconds kStopWaitMargin{5000};

}  // namespace

// Between the start and the pipe server thread, which creates the endpoint
// itself (on Windows a pending connect ends with the thread that issued it):
// the endpoint's result goes one way, the word to serve (after the first
// scan) or to give up the other.
class PipeGate {
 public:
  void Listened(ErrorCode e) {
    std::lock_guard lock(mutex_);
    listened_ = true;
    listenError_ = e;
    changed_.notify_all();
  }
  ErrorCode WaitListened() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return listened_; });
    return listenError_;
  }
  void Open(bool serve) {
    std::lock_guard lock(mutex_);
    if (opened_) return;
    opened_ = true;
    serve_ = serve;
    changed_.notify_all();
  }
  bool WaitOpen() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return opened_; });
    return serve_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool listened_ = false;
  ErrorCode listenError_ = 0;
  bool opened_ = false;
  bool serve_ = false;
};

void StopSignal::Set() {
  std::lock_guard lock(mutex_);
  flag_ = true;
  changed_.notify_all();
}

void StopSignal::Fail(std::uint32_t exitCode) {
  std::lock_guard lock(mutex_);
  std::uint32_t none = 0;
  if (!flag_) failure_.compare_exchange_strong(none, exitCode);
  flag_ = true;
  changed_.notify_all();
}

bool StopSignal::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return flag_.load(); });
}

std::shared_ptr<const std::atomic<bool>> StopSignal::Flag(
    const std::shared_ptr<StopSignal>& signal) {
  return {signal, &signal->flag_};
}

ServiceErrorLog::ServiceErrorLog(EventLog& eventLog, const wchar_t* serviceName)
    : eventLog_(&eventLog), serviceName_(serviceName) {}

void ServiceErrorLog::Error(const std::wstring& message, EventId id) {
  std::lock_guard lock(mutex_);
  if (eventLog_ == nullptr) return;
  std::unique_ptr<EventSource> source = eventLog_->OpenSource(serviceName_);
  if (source) source->Report(EventTypeError, id, serviceName_, message);
}

void ServiceErrorLog::Detach() {
  std::lock_guard lock(mutex_);
  eventLog_ = nullptr;
}

void StoppedEvent::Set() {
  // Notified under the lock: the waiter may destroy the event as soon as it
  // sees the flag.
  std::lock_guard lock(mutex_);
  signalled_ = true;
  changed_.notify_all();
}

void StoppedEvent::Wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return signalled_; });
}

CHCService::CHCService(ServiceControl& control, EventLog& eventLog, ThreadPool& threads,
                       ServicePartsFactory makeParts, KeyboardServiceSettings settings)
    : CServiceBase(kServiceName, control, eventLog),
      threads_(threads),
      makeParts_(std::move(makeParts)),
      settings_(settings),
      errorLog_(std::make_shared<ServiceErrorLog>(eventLog, kServiceName)) {
  SetWaitHints(kStartWaitHint, 2 * settings_.threadEndTimeout + kStopWaitMargin);
}

CHCService::~CHCService() {
  // After a shutdown the worker still runs and uses this object: end it first.
  if (workerQueued_) {
    stopRequested_->Set();
    stoppedEvent_.Wait();
  }
  if (workerRuns_) workerEnded_.Wait();
  errorLog_->Detach();
}

void CHCService::OnStart(std::uint32_t, wchar_t**) {
  LogEvent(L"HCWindowsService in OnStart", EventTypeInformation, EventServiceStarting);
  try {
    OpenEndpoint();
    QueueWorker();
  } catch (...) {
    // Nothing has touched a keyboard yet; the lock and the endpoint go now.
    if (pipeGate_) pipeGate_->Open(false);
    if (pipeThread_) EndThread(pipeThread_);
    ForgetResumeParts();
    parts_.reset();
    // No worker will signal; a stop that comes anyway must not wait for one.
    stoppedEvent_.Set();
    throw;
  }
}

// The pipe server thread starts here and makes the endpoint before anything
// else, so that the service reports running only once clients can connect;
// they wait there until the first scan is done.
void CHCService::OpenEndpoint() {
  parts_ = makeParts_(ServicePartsContext{StopSignal::Flag(stopRequested_), errorLog_});
  if (!parts_) return;
  std::shared_ptr<ServiceParts> parts = parts_;
  {
    std::lock_guard lock(resumeMutex_);
    resumeParts_ = parts_;
  }
  auto gate = std::make_shared<PipeGate>();
  pipeThread_ = threads_.StartThread([parts, gate, stop = stopRequested_, log = errorLog_] {
    bool served = false;
    try {
      const ErrorCode e = parts->Listen();
      gate->Listened(e);
      if (e == 0 && gate->WaitOpen()) {
        served = true;
        parts->RunPipeServer();
      }
    } catch (...) {
      gate->Listened(kEndpointFailed);
    }
    if (served) PartEnded(*stop, *log, L"The pipe server");
  });
  if (!pipeThread_) {
    errorLog_->Error(L"Pipe server: its thread cannot be started; no client will be served");
    return;
  }
  pipeGate_ = gate;
  const ErrorCode e = gate->WaitListened();
  if (e != 0) RaiseErrorCode(e);
}

void CHCService::QueueWorker() {
  const ErrorCode e = threads_.QueueLongRunningWork([this] { RunWorker(); });
  if (e != 0) RaiseErrorCode(e);
  workerQueued_ = true;
  workerRuns_ = true;
}

void CHCService::RunWorker() {
  try {
    StartThreads();
  } catch (...) {
    LogEvent(L"Service worker failed to start.", EventTypeError, EventSequenceError);
  }
  // Served from here on, also when the start-up above failed part-way.
  if (pipeGate_) pipeGate_->Open(true);
  while (!stopRequested_->WaitFor(settings_.idleInterval)) {
  }
  stoppedEvent_.Set();
  if (const ErrorCode e = stopRequested_->FailureCode(); e != 0) PerformStopAfterFailure(e);
  workerEnded_.Set();
}

// The watcher receives events before the first scan enumerates, so nothing
// plugged during start-up is missed; clients are served only after that
// scan, so no one sees a partial first list.
void CHCService::StartThreads() {
  if (!parts_) return;
  std::shared_ptr<ServiceParts> parts = parts_;
  auto firstScan = std::make_shared<FirstScan>();
  hotPlugThread_ = threads_.StartThread([parts, firstScan, stop = stopRequested_, log = errorLog_] {
    try {
      parts->RunHotPlugWatcher([&] {
        parts->RescanDevices();
        firstScan->Finish(true);
      });
    } catch (...) {
    }
    firstScan->Finish(false);
    // Without it keyboards plugged later are never served.
    PartEnded(*stop, *log, L"The hot-plug watcher");
  });
  // Scans never overlap: without a watcher (or after it ended) the worker
  // scans alone.
  const bool scanned = hotPlugThread_ && firstScan->Wait();
  if (!scanned) parts->RescanDevices();
}

void CHCService::OnStop() {
  LogEvent(L"HCWindowsService in OnStop", EventTypeInformation, EventServiceStopping);
  ForgetResumeParts();
  stopRequested_->Set();
  stoppedEvent_.Wait();
  workerQueued_ = false;

  if (hotPlugThread_) {
    parts_->CloseHotPlugWatcher();
    EndThread(hotPlugThread_);
  }
  // No scan runs any more. A request still in progress keeps its device.
  if (parts_) parts_->ClearDevices();
  if (pipeThread_) {
    parts_->StopPipeServer();
    EndThread(pipeThread_);
  }
  pipeGate_.reset();
  parts_.reset();
}

void CHCService::OnSystemResume() {
  std::shared_ptr<ServiceParts> parts;
  {
    std::lock_guard lock(resumeMutex_);
    parts = resumeParts_;
  }
  if (!parts) return;
  LogEvent(L"The system has resumed: the keyboards' lighting is put back", EventTypeInformation,
           EventPowerResumed);
  parts->ReplayLighting();
}

void CHCService::ForgetResumeParts() {
  std::lock_guard lock(resumeMutex_);
  resumeParts_.reset();
}

void CHCService::EndThread(std::unique_ptr<ServiceThread>& thread) {
  thread->WaitFor(settings_.threadEndTimeout);
  thread.reset();
}

}  // namespace halcy
