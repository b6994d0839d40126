#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace halcy {

// One queue per device id: requests for one keyboard run one at a time, in
// the order they entered; requests for different keyboards do not wait for
// each other. Safe from any thread.
class KeyboardLanes {
 public:
  // Holds the lane from Enter until destroyed; the next request in the lane
  // runs then.
  class Turn {
   public:
    Turn(KeyboardLanes& lanes, std::uint32_t deviceId);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    KeyboardLanes& lanes_;
    std::uint32_t deviceId_;
  };

  // Requests that have entered a lane and not yet left it; for tests.
  int Waiting(std::uint32_t deviceId);

 private:
  struct Lane {
    std::uint64_t nextTicket = 0;
    std::uint64_t serving = 0;
  };

  std::mutex mutex_;
  std::condition_variable turnChanged_;
  // A lane exists while a request is in it, so unknown ids leave nothing.
  std::unordered_map<std::uint32_t, Lane> lanes_;
};

}  // namespace halcy
