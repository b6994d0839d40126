#pragma once
// The service's memory of what each keyboard was last told: fed by the
// request routing, replayed by the registry after Open and after a resume,
// kept in the state file.

#include <hidapi.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "devices/hc_device.h"
#include "lighting/shown_lighting.h"
#include "lighting/state_file.h"
#include "wire/pipe_message.h"

namespace halcy {

struct LightingSettings {
  // The folder of the state file; empty: nothing is read or written.
  std::filesystem::path directory;
  // False: lighting is still remembered, but not put back.
  bool restore = true;
  // The state file is written at most once per interval, and at the end.
  std::chrono::milliseconds writeInterval{2000};
  // Takes one message per failure that leaves the service less useful.
  std::function<void(const std::wstring&)> log;
};

inline constexpr char kStateFileName[] = "lighting.state";

// The model and the most stable identity the HID record gives: its serial
// number when it has one, else its path.
std::string KeyboardIdentity(const char* modelName, const hid_device_info& record);
// The same from a serial number as SerialNumberText gives it and the path.
std::string KeyboardIdentity(const char* modelName, const std::string& serial,
                             const std::string& path);

// Thread-safe: the scan, the request threads and the resume watcher call it.
class LightingMemory {
 public:
  // Reads the state file; a missing one is empty, a damaged one is logged,
  // set aside and taken as empty.
  explicit LightingMemory(LightingSettings settings);
  // Writes what has not been written yet.
  ~LightingMemory();
  LightingMemory(const LightingMemory&) = delete;
  LightingMemory& operator=(const LightingMemory&) = delete;

  // The registry, after `device` opened and before it is listed: replays
  // what its keyboard was last told. A failed replay is logged; the device
  // stays usable.
  void RestoreOpened(HCDevice& device, const hid_device_info& record);
  // The request routing, after the device answered `request` (the bytes as
  // the client sent them) with `response`.
  void Record(const HCDevice& device, std::span<const std::uint8_t> request,
              const PipeResponse& response);
  // After a resume: replays what the listed keyboard of `deviceId` was last
  // told through `send`, which runs one request as a client's would run
  // (so in the keyboard's turn) and returns whether the keyboard accepted
  // it. Failures are logged.
  using SendRequest = std::function<bool(std::span<const std::uint8_t> request)>;
  void RestoreAgain(std::uint32_t deviceId, const SendRequest& send);
  // The colour of each key the service remembers telling the device's
  // keyboard (ShownColours); null for a device this memory never saw opened.
  std::optional<std::vector<ShownKey>> Shown(const HCDevice& device) const;
  // The registry dropped the device: its id is never used again, and its
  // keyboard's entry goes too when it holds nothing to put back.
  void DeviceRemoved(std::uint32_t deviceId);
  // Clears what is remembered for the device's keyboard; false for a device
  // this memory never saw opened.
  bool Forget(const HCDevice& device);
  // Writes the state file now if anything changed; 0 or the error code.
  std::uint32_t Flush();

  // For tests: the requests that would be replayed for a keyboard.
  std::vector<LightingEntry> Remembered(const std::string& identity) const;
  // For tests: device ids and keyboards held in memory.
  std::size_t TrackedDevices() const;
  std::size_t TrackedKeyboards() const;
  // For tests: state files written so far.
  int WriteCount() const;

 private:
  // Reads what the state file holds, if its folder and the file itself may
  // be trusted; anything else is logged and set aside.
  void LoadStateFile();
  void Replay(HCDevice& device, const std::string& identity);
  // The requests to replay for `identity`, carrying `deviceId`.
  std::vector<std::vector<std::uint8_t>> RequestsFor(const std::string& identity,
                                                     std::uint32_t deviceId) const;
  void LogReplay(const std::string& identity, std::size_t failed, std::size_t total) const;
  void Changed();
  void RunWriter();
  std::uint32_t WriteNow(std::unique_lock<std::mutex>& lock);
  void Log(const std::wstring& message) const;

  const LightingSettings settings_;
  std::mutex writeMutex_;  // taken before mutex_, never after it
  mutable std::mutex mutex_;
  LightingTable table_;
  std::map<std::uint32_t, std::string> identities_;  // by device id
  bool dirty_ = false;
  bool ending_ = false;
  bool writeFailed_ = false;
  int writes_ = 0;
  std::condition_variable wake_;
  std::thread writer_;
};

}  // namespace halcy
