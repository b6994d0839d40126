/*
 * Queues threads per device id by ticket: a Turn's constructor blocks until its number is served,
 * and its destructor serves the next.
 */
#include "serving/keyboard_lanes.h"

namespace halcy {

KeyboardLanes::Turn::Turn(KeyboardLanes& lanes, std::uint32_t deviceId)
    : lanes_(lanes), deviceId_(deviceId) {
  std::unique_lock lock(lanes_.mutex_);
  Lane& lane = lanes_.lanes_[deviceId_];
  const std::uint64_t ticket = lane.nextTicket++;
  // The map's nodes stay put while others are added, so `lane` stays valid.
  lanes_.turnChanged_.wait(lock, [&] { return lane.serving == ticket; });
}

KeyboardLanes::Turn::~Turn() {
  {
    std::lock_guard lock(lanes_.mutex_);
    auto it = lanes_.lanes_.find(deviceId_);
    // With tickets 0 and 1 out, the first leave moves serving to 1 and keeps the lane; the second
    // reaches 2 and erases it.
    if (++it->second.serving == it->second.nextTicket) lanes_.lanes_.erase(it);
  }
  // All lanes share this condition, so waking a single thread could pick another lane's waiter and
  // leave the next ticket asleep.
  lanes_.turnChanged_.notify_all();
}

int KeyboardLanes::Waiting(std::uint32_t deviceId) {
  std::lock_guard lock(mutex_);
  auto it = lanes_.find(deviceId);
  return it == lanes_.end() ? 0 : static_cast<int>(it->second.nextTicket - it->second.serving);
}

}  // namespace halcy
