#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "wire/pipe_message.h"

namespace halcy {

// Anything larger is not read at all.
inline constexpr std::size_t kMaxClientFileSize = kMaxFirmwareFileSize;

// How long a client's file may take to open and read before its request is
// answered as for a file that cannot be read.
inline constexpr std::chrono::milliseconds kClientFileDeadline{2000};

// Reads the file a request names with the rights of the client that sent the
// request, never the service's. One per connection, owned by the server.
class ClientFileSource {
 public:
  virtual ~ClientFileSource() = default;
  virtual ClientFile Read(const std::string& path) = 0;
};

// Runs `read` on a thread of its own and waits at most `deadline` for it.
// Past the deadline the file counts as unreadable; the thread ends by itself
// later and must own everything it uses.
ClientFile ReadWithin(std::chrono::milliseconds deadline, std::function<ClientFile()> read);

// Reads clients' files on a few threads of its own, so that reads that never
// end cannot pile up: a read that misses its deadline is abandoned but keeps
// its thread until the file system answers, and while every thread is so
// taken, or a connection's earlier read has not ended, a read is refused at
// once. Safe from any thread.
class ClientFileReader {
 public:
  // One connection's right to one read at a time.
  struct Lane;
  // `threads`: reads under way at once, abandoned ones included. Each thread
  // runs `onThreadStart` once before its first read.
  explicit ClientFileReader(std::size_t threads, std::function<void()> onThreadStart = nullptr);
  // Threads stuck in a read are left to end by themselves.
  ~ClientFileReader();
  ClientFileReader(const ClientFileReader&) = delete;
  ClientFileReader& operator=(const ClientFileReader&) = delete;

  std::shared_ptr<Lane> NewLane();
  // Runs `read` on a reader thread and waits at most `deadline` for it; an
  // unread file when it is refused or late. `read` must own what it uses.
  ClientFile Read(const std::shared_ptr<Lane>& lane, std::chrono::milliseconds deadline,
                  std::function<ClientFile()> read);
  // Threads started so far; for tests.
  std::size_t Threads() const;

 private:
  struct State;
  struct Job;
  static void RunThread(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace halcy
