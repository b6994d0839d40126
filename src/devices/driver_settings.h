#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace halcy {

// What the service hands to every driver it creates. Tests pass their own.
struct DriverSettings {
  // Pause between the Alto firmware header and its first block.
  std::chrono::milliseconds altoFirmwarePause{2000};

  // How long a keyboard that stopped answering may keep a command (or Open)
  // waiting before the next report. A healthy keyboard needs a few
  // milliseconds. A feature report the keyboard never answers ends only at
  // the system's own limit (5 s on Linux), so the real bound of an Alto or
  // Corvo command is this plus one such report: 6 s and 5.5 s by default.
  // One Alto exchange: a packet, up to four replies and our acknowledge,
  // about 2 ms on a keyboard that flashes 1151 of them in 2.3 s.
  std::chrono::milliseconds altoExchangeTimeout{1000};
  // One Corvo frame: up to two 8-byte reports out and three back.
  std::chrono::milliseconds corvoExchangeTimeout{500};
  // One Basso report until its acknowledge, "not yet" reports included; the
  // protocol gives a report 7 ms where it cannot see the acknowledge.
  std::chrono::milliseconds bassoAckTimeout{1000};
  // Set by the service once it begins to stop, so that a driver waiting on a
  // keyboard that never answers gives up. Shared, as a driver can outlive
  // the object that asked for the stop. Null: never stopping.
  std::shared_ptr<const std::atomic<bool>> stopping;
};

}  // namespace halcy
