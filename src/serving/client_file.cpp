/*
 * Reads files on other threads, so that a read that hangs holds the caller only for about its
 * deadline. ReadWithin starts a thread for a single read; ClientFileReader queues jobs for a
 * limited number of threads. A read cannot be cancelled: when time runs out, the caller leaves
 * with an empty ClientFile and the thread finishes alone, which is why what they share is held by
 * shared_ptr. One mutex guards the reader's queue, counters and lanes.
 */
#include "serving/client_file.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace halcy {

ClientFile ReadWithin(std::chrono::milliseconds deadline, std::function<ClientFile()> read) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    ClientFile file;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, read = std::move(read)] {
      ClientFile file = read();
      std::lock_guard lock(shared->mutex);
      shared->file = std::move(file);
      shared->finished = true;
      shared->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return {};
  }
  std::unique_lock lock(shared->mutex);
  if (!shared->done.wait_for(lock, deadline, [&] { return shared->finished; })) return {};
  return std::move(shared->file);
}

struct ClientFileReader::Lane {
  bool busy = false;  // guarded by the reader's mutex
};

struct ClientFileReader::Job {
  std::function<ClientFile()> read;
  std::shared_ptr<Lane> lane;
  bool started = false;
  bool done = false;
  bool abandoned = false;
  ClientFile file;
};

struct ClientFileReader::State {
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable finished;
  std::deque<std::shared_ptr<Job>> queue;
  // Bounds both the threads and the reads under way: with 2, two reads that hang make a further
  // Read() return empty at once.
  std::size_t limit = 1;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t underWay = 0;  // queued or running, abandoned ones included
  bool stopping = false;
  std::function<void()> onThreadStart;
};

ClientFileReader::ClientFileReader(std::size_t threads, std::function<void()> onThreadStart)
    : state_(std::make_shared<State>()) {
  state_->limit = std::max<std::size_t>(threads, 1);
  state_->onThreadStart = std::move(onThreadStart);
}

ClientFileReader::~ClientFileReader() {
  // Does not wait for the threads, as one may hang in a read; each holds the state itself and ends
  // once the queue is empty.
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->work.notify_all();
}

std::shared_ptr<ClientFileReader::Lane> ClientFileReader::NewLane() {
  return std::make_shared<Lane>();
}

std::size_t ClientFileReader::Threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

ClientFile ClientFileReader::Read(const std::shared_ptr<Lane>& lanePtr,
                                  std::chrono::milliseconds deadline,
                                  std::function<ClientFile()> read) {
  if (!lanePtr) return {};
  Lane& lane = *lanePtr;
  State& state = *state_;
  std::shared_ptr<Job> job;
  try {
    job = std::make_shared<Job>();
  } catch (const std::bad_alloc&) {
    return {};
  }
  job->read = std::move(read);
  std::unique_lock lock(state.mutex);
  // Refuses instead of waiting. A lane has one read at a time, and an abandoned read keeps its
  // lane busy until it returns.
  if (lane.busy || state.underWay >= state.limit || state.stopping) return {};
  job->lane = lanePtr;
  if (state.idle == 0 && state.threads < state.limit) {
    try {
      std::thread([s = state_] { RunThread(s); }).detach();
      ++state.threads;
    } catch (const std::system_error&) {
      // Threads that already exist can still take the job. Nothing is booked yet, so returning
      // here leaves nothing to undo.
      if (state.threads == 0) return {};
    }
  }
  lane.busy = true;
  ++state.underWay;
  state.queue.push_back(job);
  state.work.notify_one();
  if (state.finished.wait_for(lock, deadline, [&] { return job->done; })) {
    return std::move(job->file);
  }
  if (!job->started) {
    // No thread has taken the job, so its booking is undone here; for a started job RunThread does
    // that.
    state.queue.erase(std::find(state.queue.begin(), state.queue.end(), job));
    --state.underWay;
    lane.busy = false;
  } else {
    job->abandoned = true;
  }
  return {};
}

void ClientFileReader::RunThread(const std::shared_ptr<State>& state) {
  if (state->onThreadStart) state->onThreadStart();
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idle;
    state->work.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
    --state->idle;
    // Leaves only on an empty queue: jobs queued before the stop are still run.
    if (state->queue.empty()) break;
    std::shared_ptr<Job> job = state->queue.front();
    state->queue.pop_front();
    job->started = true;
    lock.unlock();
    ClientFile file;
    try {
      file = job->read();
    } catch (const std::bad_alloc&) {
      file = {};
    }
    // What an abandoned read brought in is freed now, not kept.
    job->read = nullptr;
    // Read() sets abandoned under the lock, so only with the lock held is it certain whether the
    // file is still wanted.
    lock.lock();
    if (!job->abandoned) job->file = std::move(file);
    job->done = true;
    job->lane->busy = false;
    --state->underWay;
    // Callers share this condition, so all are woken and each checks its own job's done.
    state->finished.notify_all();
  }
  --state->threads;
}

}  // namespace halcy
