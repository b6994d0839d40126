/*
 * Lets a test run service code without the operating system and then read back what that code did.
 * A test first sets the public fields (errors to return, controls to send, threads to refuse),
 * runs the code under test and finally compares the recorded values. The status reports, the log
 * entries and the recorded events are guarded by mutexes, because service threads may append while
 * the test reads, and their accessors hand out copies. TestThreadPool differs from the other fakes
 * in passing accepted work on to a real pool, so that work runs on real threads.
 */
#pragma once
// Recording stand-ins for the service host's operating-system seams.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "service/console.h"
#include "service/event_log.h"
#include "service/hc_service.h"
#include "service/service_control.h"
#include "service/thread_pool.h"

namespace halcy::testing {

// The dispatcher, synchronously: the entry runs on the caller's thread, then
// each scripted control goes to the registered handler in turn.
class RecordingServiceControl : public ServiceControl {
 public:
  std::uint32_t StartDispatcher(const std::wstring& name, ServiceMainFunction entry) override {
    dispatcherName = name;
    ++dispatcherRuns;
    // The name and the run count are set before this check, so a refused start is still counted
    // although the entry does not run.
    if (startError != 0) return startError;
    // The argument array needs writable, terminated strings, so the name is copied. The pointers
    // are valid only until this method returns.
    std::vector<wchar_t> arg0(name.begin(), name.end());
    arg0.push_back(L'\0');
    wchar_t* argv[] = {arg0.data(), nullptr};
    entry(1, argv);
    if (beforeControls) beforeControls();
    // The list is first read after the hook has run, so beforeControls may still change it.
    // Controls are dropped if the entry registered no handler.
    for (std::uint32_t control : controls) {
      if (handler_ != nullptr) handler_(control, 0, 0);
    }
    return 0;
  }

  std::uint32_t RegisterControlHandler(const std::wstring& name, ControlHandlerFunction handler,
                                       ServiceStatusHandle& handle) override {
    if (registrationError != 0) return registrationError;
    // Registration must use the name given to StartDispatcher, so it has to happen once the
    // dispatcher has started. On either error the handler and the caller's handle stay untouched.
    if (name != dispatcherName) return 1083;
    handler_ = handler;
    // The fake's own address serves as the handle, which lets SetStatus recognise a foreign one,
    // refuse it and record nothing.
    handle = this;
    return 0;
  }

  bool SetStatus(ServiceStatusHandle handle, const ServiceStatus& status) override {
    std::lock_guard lock(mutex_);
    if (handle == this) reports.push_back(status);
    return handle == this;
  }

  // Unlike a real process end this returns, so code after the call goes on running in a test.
  void EndProcess(std::uint32_t exitCode) override { endedWith.push_back(exitCode); }
  bool ExitCodeIsProcessStatus() const override { return exitCodeIsProcessStatus; }

  // A control from outside while the entry runs, as the manager may send one.
  void SendControl(std::uint32_t control, std::uint32_t eventType = 0,
                   std::uint32_t eventData = 0) {
    // Runs the handler on the calling thread; before registration the control is silently dropped.
    if (handler_ != nullptr) handler_(control, eventType, eventData);
  }

  std::vector<ServiceStatus> Reports() {
    std::lock_guard lock(mutex_);
    return reports;
  }

  std::vector<std::uint32_t> controls;
  std::function<void()> beforeControls;
  std::uint32_t startError = 0;
  std::uint32_t registrationError = 0;
  bool exitCodeIsProcessStatus = false;
  std::wstring dispatcherName;
  int dispatcherRuns = 0;
  std::vector<std::uint32_t> endedWith;

 private:
  std::mutex mutex_;
  std::vector<ServiceStatus> reports;
  ControlHandlerFunction handler_ = nullptr;
};

struct LoggedEvent {
  std::uint16_t type;
  std::wstring first;
  std::wstring second;
  bool operator==(const LoggedEvent&) const = default;
};

// GoogleTest finds this by argument lookup when an assertion fails. Each wide character is
// narrowed on its own, so only ASCII text prints faithfully.
inline void PrintTo(const LoggedEvent& e, std::ostream* os) {
  *os << "{type " << e.type << ", \"" << std::string(e.first.begin(), e.first.end()) << "\", \""
      << std::string(e.second.begin(), e.second.end()) << "\"}";
}

class RecordingEventLog : public EventLog {
 public:
  std::unique_ptr<EventSource> OpenSource(const std::wstring& sourceName) override {
    // A failed open leaves no trace in SourcesOpened.
    if (failOpen) return nullptr;
    return std::make_unique<Source>(*this, sourceName);
  }

  std::vector<LoggedEvent> Entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // The event id of each entry, in order.
  std::vector<std::uint32_t> Ids() {
    std::lock_guard lock(mutex_);
    return ids_;
  }
  std::vector<std::wstring> SourcesOpened() {
    std::lock_guard lock(mutex_);
    return sources_;
  }

  bool failOpen = false;

 private:
  // Writes into the log that made it through a reference, so the log must outlive its sources.
  class Source : public EventSource {
   public:
    Source(RecordingEventLog& log, std::wstring name) : log_(log) {
      std::lock_guard lock(log_.mutex_);
      log_.sources_.push_back(std::move(name));
    }
    void Report(std::uint16_t type, EventId id, const std::wstring& first,
                const std::wstring& second) override {
      std::lock_guard lock(log_.mutex_);
      // Entry and id are appended under one lock, so the same index in Entries() and Ids() means
      // the same event.
      log_.entries_.push_back({type, first, second});
      log_.ids_.push_back(id);
    }

   private:
    RecordingEventLog& log_;
  };

  std::mutex mutex_;
  std::vector<LoggedEvent> entries_;
  std::vector<std::uint32_t> ids_;
  std::vector<std::wstring> sources_;
};

class RecordingConsole : public Console {
 public:
  void Print(const std::wstring& text) override { output += text; }
  std::wstring output;
};

// Events of one test, from every thread, in the order they happened.
class EventRecorder {
 public:
  void Record(std::string event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    // Notifies after the lock is released, so a woken waiter can take the mutex straight away.
    changed_.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool Has(const std::string& event) {
    std::lock_guard lock(mutex_);
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  }
  // Waits (up to a few seconds, so a fault fails rather than hangs).
  bool WaitFor(const std::string& event) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first wait, so an event recorded earlier returns true at
    // once.
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// The platform's pool, with refusals on demand and every start recorded.
class TestThreadPool : public ThreadPool {
 public:
  explicit TestThreadPool(EventRecorder& recorder) : recorder_(recorder) {}

  std::uint32_t QueueLongRunningWork(std::function<void()> work) override {
    if (queueError != 0) return queueError;
    // Recorded before the work is handed over, so this entry precedes anything the work itself
    // records.
    recorder_.Record("work queued");
    return pool_->QueueLongRunningWork(std::move(work));
  }

  std::unique_ptr<ServiceThread> StartThread(std::function<void()> body) override {
    // Refused requests count too: with refusedThreads {2} the first start succeeds, the second
    // returns null and the third succeeds.
    const int number = ++threadsAsked_;
    if (std::find(refusedThreads.begin(), refusedThreads.end(), number) != refusedThreads.end()) {
      recorder_.Record("thread refused");
      return nullptr;
    }
    recorder_.Record("thread started");
    return pool_->StartThread(std::move(body));
  }

  std::uint32_t queueError = 0;
  // 1 is the first thread asked for (the pipe server), 2 the second.
  std::vector<int> refusedThreads;

 private:
  EventRecorder& recorder_;
  std::unique_ptr<ThreadPool> pool_ = MakeThreadPool();
  std::atomic<int> threadsAsked_{0};
};

}  // namespace halcy::testing
