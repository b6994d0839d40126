#include "service/hc_service.h"

#include <thread>
#include <utility>

namespace halcy {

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
      settings_(settings) {}

CHCService::~CHCService() {
  // After a shutdown the worker still runs and uses this object: end it first.
  if (workerQueued_) {
    stopRequested_ = true;
    stoppedEvent_.Wait();
  }
}

void CHCService::OnStart(std::uint32_t, wchar_t**) {
  LogEvent(L"HCWindowsService in OnStart", EventTypeInformation);
  try {
    QueueWorker();
  } catch (...) {
    // No worker will signal; a stop that comes anyway must not wait for one.
    stoppedEvent_.Set();
    throw;
  }
}

void CHCService::QueueWorker() {
  const ErrorCode e = threads_.QueueLongRunningWork([this] { RunWorker(); });
  if (e != 0) RaiseErrorCode(e);
  workerQueued_ = true;
}

void CHCService::RunWorker() {
  try {
    StartParts();
  } catch (...) {
    LogEvent(L"Service worker failed to start.", EventTypeError);
  }
  while (!stopRequested_) std::this_thread::sleep_for(settings_.idleInterval);
  stoppedEvent_.Set();
}

void CHCService::StartParts() {
  parts_ = makeParts_(stopRequested_);
  if (!parts_) return;
  std::shared_ptr<ServiceParts> parts = parts_;
  pipeThread_ = threads_.StartThread([parts] {
    try {
      parts->RunPipeServer();
    } catch (...) {
    }
  });
  parts->RescanDevices();
  hotPlugThread_ = threads_.StartThread([parts] {
    try {
      parts->RunHotPlugWatcher();
    } catch (...) {
    }
  });
}

void CHCService::OnStop() {
  LogEvent(L"HCWindowsService in OnStop", EventTypeInformation);
  stopRequested_ = true;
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
  parts_.reset();
}

void CHCService::EndThread(std::unique_ptr<ServiceThread>& thread) {
  thread->WaitFor(settings_.threadEndTimeout);
  thread.reset();
}

}  // namespace halcy
