#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace halcy {

// A thread the service started. Destroying the handle of a thread that has
// not ended leaves the thread to end with the process.
class ServiceThread {
 public:
  virtual ~ServiceThread() = default;
  // True once the thread has ended; false when `timeout` passed first.
  virtual bool WaitFor(std::chrono::milliseconds timeout) = 0;
};

// The system thread pool and the process's own threads. Windows:
// QueueUserWorkItem with WT_EXECUTELONGFUNCTION and CreateThread; Linux:
// std::thread.
class ThreadPool {
 public:
  virtual ~ThreadPool() = default;
  // Runs `work` once on a pool thread, as a long-running item. 0 when queued,
  // else the platform's error code; a refused item is dropped.
  virtual std::uint32_t QueueLongRunningWork(std::function<void()> work) = 0;
  // A new thread running `body`, or null when none can be created.
  virtual std::unique_ptr<ServiceThread> StartThread(std::function<void()> body) = 0;
};

std::unique_ptr<ThreadPool> MakeThreadPool();

}  // namespace halcy
