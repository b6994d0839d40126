/*
 * Runs the service's work on std::thread, with two kinds of ownership. A queued item gets a thread
 * that the pool joins when it is destroyed, so each item must return before the pool's destructor
 * can finish. A started thread belongs to its LinuxThread handle, which joins it if it has ended
 * and detaches it otherwise.
 */
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "service/thread_pool.h"

namespace halcy {
namespace {

struct ThreadEnd {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
};

class LinuxThread : public ServiceThread {
 public:
  explicit LinuxThread(std::function<void()> body) : end_(std::make_shared<ThreadEnd>()) {
    // The thread holds its own reference to ThreadEnd, so after a detach it can still set ended
    // when the handle is gone.
    thread_ = std::thread([end = end_, body = std::move(body)] {
      body();
      {
        std::lock_guard lock(end->mutex);
        end->ended = true;
      }
      end->changed.notify_all();
    });
  }

  ~LinuxThread() override {
    // A zero timeout only looks at ended; the join then waits just for the lambda's last steps.
    if (WaitFor(std::chrono::milliseconds(0))) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  bool WaitFor(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(end_->mutex);
    return end_->changed.wait_for(lock, timeout, [this] { return end_->ended; });
  }

 private:
  std::shared_ptr<ThreadEnd> end_;
  std::thread thread_;
};

// Work items get threads of their own; the pool joins them when it ends.
class LinuxThreadPool : public ThreadPool {
 public:
  ~LinuxThreadPool() override {
    for (std::thread& worker : workers_) worker.join();
  }

  std::uint32_t QueueLongRunningWork(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    try {
      workers_.emplace_back(std::move(work));
    } catch (const std::system_error& e) {
      return static_cast<std::uint32_t>(e.code().value());
    }
    return 0;
  }

  std::unique_ptr<ServiceThread> StartThread(std::function<void()> body) override {
    try {
      return std::make_unique<LinuxThread>(std::move(body));
    } catch (const std::system_error&) {
      return nullptr;
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

}  // namespace

std::unique_ptr<ThreadPool> MakeThreadPool() { return std::make_unique<LinuxThreadPool>(); }

}  // namespace halcy
