#include <windows.h>

#include <utility>

#include "service/thread_pool.h"

namespace halcy {
namespace {

// The heap record a work item or a thread receives; freed by whoever runs it,
// or by the caller when it cannot be started.
struct WorkRecord {
  std::function<void()> body;
};

// Runs the record's body and frees it. No exception may leave for the
// system's frames that called us.
void RunRecord(void* parameter) {
  auto* record = static_cast<WorkRecord*>(parameter);
  try {
    record->body();
  } catch (...) {
  }
  delete record;
}

DWORD WINAPI WorkItemCallback(LPVOID parameter) {
  RunRecord(parameter);
  return 0;
}

DWORD WINAPI ThreadProcedure(LPVOID parameter) {
  RunRecord(parameter);
  return 0;
}

class WinThread : public ServiceThread {
 public:
  explicit WinThread(HANDLE thread) : thread_(thread) {}
  // Closing the handle leaves a thread that still runs to end with the process.
  ~WinThread() override { CloseHandle(thread_); }
  WinThread(const WinThread&) = delete;
  WinThread& operator=(const WinThread&) = delete;

  bool WaitFor(std::chrono::milliseconds timeout) override {
    const auto ms = timeout.count() < 0 ? 0 : timeout.count();
    const DWORD wait = ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
    return WaitForSingleObject(thread_, wait) == WAIT_OBJECT_0;
  }

 private:
  HANDLE thread_;
};

class WinThreadPool : public ThreadPool {
 public:
  std::uint32_t QueueLongRunningWork(std::function<void()> work) override {
    auto* record = new WorkRecord{std::move(work)};
    if (!QueueUserWorkItem(&WorkItemCallback, record, WT_EXECUTELONGFUNCTION)) {
      const DWORD error = GetLastError();
      delete record;
      return error;
    }
    return 0;
  }

  std::unique_ptr<ServiceThread> StartThread(std::function<void()> body) override {
    auto* record = new WorkRecord{std::move(body)};
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, &ThreadProcedure, record, 0, &id);
    if (!thread) {
      delete record;
      return nullptr;
    }
    return std::make_unique<WinThread>(thread);
  }
};

}  // namespace

std::unique_ptr<ThreadPool> MakeThreadPool() { return std::make_unique<WinThreadPool>(); }

}  // namespace halcy
