#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace halcy {

// What the service hands to every driver it creates. Tests pass their own.
struct DriverSettings {
  // Pause between the Alto firmware header and its first block.
  std::chrono::milliseconds altoFirmwarePause{2000};
  // Set by the service once it begins to stop, so that a driver waiting on a
  // keyboard that never answers gives up. Shared, as a driver can outlive
  // the object that asked for the stop. Null: never stopping.
  std::shared_ptr<const std::atomic<bool>> stopping;
};

}  // namespace halcy
