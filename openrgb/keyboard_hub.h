#pragma once
// The keyboards behind the SDK controllers: follows the service's list and
// turns what clients ask for into as few backend operations as will do.
// Clients' updates only change the wanted state (the newest colour per key
// wins); a sending lane per keyboard (each with a connection of its own)
// sends the difference between what is wanted and what the keyboard shows,
// so a fast stream never queues up and a slow keyboard holds up no other.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "controller.h"
#include "keyboard_backend.h"
#include "profile_store.h"

namespace halcy::openrgb {

// The sending lanes' backends and the list watcher's, one each, made by
// KeyboardHub::Start. Without them every frame goes through the list backend.
struct HubLanes {
  std::function<std::unique_ptr<KeyboardBackend>()> make;
  std::size_t count = 0;  // keyboards beyond share lanes
};

class KeyboardHub {
 public:
  using Clock = std::chrono::steady_clock;

  // One sent frame: what it carried and how long the newest update in it
  // waited, from its arrival to the service's last reply for the frame.
  struct FrameReport {
    const ModelData* model = nullptr;
    std::uint32_t deviceId = 0;
    std::size_t keysSent = 0;
    bool modeApplied = false;
    bool ok = true;
    Clock::duration delay{};
    Clock::duration duration{};
    Clock::time_point newestUpdate{};  // when the newest update in the frame arrived
  };
  using FrameObserver = std::function<void(const FrameReport&)>;
  using Log = std::function<void(const std::string&)>;
  using Lanes = HubLanes;

  // `backend` is used only by the hub's list thread (or by the caller of
  // RefreshList/SendPending when the threads are not started).
  // `listChanged` is called on the list thread after each change of the list.
  KeyboardHub(KeyboardBackend& backend, Log log, FrameObserver observer = {}, Lanes lanes = {},
              std::function<void()> listChanged = {});
  ~KeyboardHub();
  KeyboardHub(const KeyboardHub&) = delete;
  KeyboardHub& operator=(const KeyboardHub&) = delete;

  // The list thread, the sending lanes and the list watcher. The list is
  // asked for when the watcher says it changed, or every `pollEvery` while
  // the service cannot tell of changes.
  void Start(std::chrono::milliseconds pollEvery);
  void Stop();

  // One poll of the service's list; true when the list changed.
  bool RefreshList();
  // Sends every keyboard's pending frame through the list backend.
  void SendPending();

  // Any thread. Indexes are positions in the current list.
  std::uint64_t ListGeneration() const { return generation_.load(); }
  std::size_t ControllerCount() const;
  std::optional<ControllerData> Describe(std::size_t index) const;
  std::optional<std::size_t> LedCount(std::size_t index) const;
  // Colours from LED `first` on; colours past the last LED are dropped. False
  // for no such controller or a first LED out of range.
  bool SetLeds(std::size_t index, std::size_t first, std::span<const Rgb> colours);
  // Makes `mode` active; a colour replaces the mode's colour. False for no
  // such controller or mode.
  bool SetMode(std::size_t index, std::size_t mode, std::optional<Rgb> colour);
  // The same with every field of the client's mode kept (speed, brightness,
  // direction, all its colours) and told back as sent; the first colour is
  // the one a mode that takes a colour shows.
  bool SetMode(std::size_t index, std::size_t mode, const ModeFields& fields);

  // The lighting of every keyboard listed, for a profile.
  std::vector<ProfileEntry> SnapshotProfile() const;
  // Puts each listed keyboard the profile names back as it was saved; how
  // many keyboards that was.
  std::size_t ApplyProfile(const std::vector<ProfileEntry>& entries);
  // Asks the service to look for keyboards now; the list follows.
  void RequestRescan();

 private:
  struct Entry;
  struct Work;

  void RunList(std::chrono::milliseconds pollEvery);
  void RunLane(std::size_t lane, KeyboardBackend& backend);
  void RunWatch(KeyboardBackend& watcher);
  // The pending frames of one lane (all lanes: npos), taken under the lock.
  std::vector<Work> TakePending(std::size_t lane);
  void SendFrame(Work& work, KeyboardBackend& backend);
  void Wake(std::size_t lane);
  void ListChanged();

  KeyboardBackend& backend_;
  Log log_;
  FrameObserver observer_;
  Lanes lanes_;
  std::function<void()> listChanged_;
  std::size_t laneCount_ = 1;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<Entry>> entries_;  // guarded by mutex_
  std::vector<bool> lanePending_;                // guarded by mutex_
  bool listWanted_ = false;                      // guarded by mutex_
  bool rescanWanted_ = false;                    // guarded by mutex_
  bool watching_ = false;                        // guarded by mutex_
  bool stop_ = false;                            // guarded by mutex_
  std::atomic<bool> stopping_{false};            // read by a frame under way
  bool serviceReachable_ = true;                 // the list thread's
  std::atomic<std::uint64_t> generation_{0};
  std::vector<std::unique_ptr<KeyboardBackend>> laneBackends_;
  std::unique_ptr<KeyboardBackend> watcher_;
  std::vector<std::thread> threads_;
};

}  // namespace halcy::openrgb
