#include "serving/client_file.h"

#include <condition_variable>
#include <memory>
#include <mutex>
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

}  // namespace halcy
