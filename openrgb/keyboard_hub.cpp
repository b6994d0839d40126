/*
 * Keeps the lighting clients want for each connected keyboard and sends the keyboards what differs
 * from what they are known to show. Client calls change the wanted state under the mutex, mark the
 * keyboard dirty and wake its lane; the lane's thread copies the pending frame under the lock,
 * sends it without the lock, and then writes back what is shown. One more thread keeps the list of
 * keyboards current, and a watcher, if there is one, tells it when to ask. Waiting threads share
 * one condition variable, each with its own condition. Start launches the threads and Stop joins
 * them.
 */
#include "keyboard_hub.h"

#include <algorithm>

namespace halcy::openrgb {

namespace {

// The byte an effect's argument takes from the client's mode: its speed,
// brightness or direction, kept within the model's range.
std::uint8_t ArgumentValue(const EffectArgument& argument, const ModeSettings& settings) {
  std::uint32_t value = 0;
  switch (argument.kind) {
    case ArgumentKind::Speed:
      value = settings.speed;
      break;
    case ArgumentKind::Brightness:
      value = settings.brightness;
      break;
    case ArgumentKind::Direction:
      value = settings.direction;
      break;
    // Any other kind gives 0 whatever the settings hold, so changing them does not make the mode
    // look changed to SendFrame.
    default:
      return 0;
  }
  // The limit comes before the narrowing: with a range of 1 to 10, a speed of 300 becomes 10,
  // where narrowing first would make it 44. A setting never touched is 0 and becomes the minimum,
  // here 1.
  return static_cast<std::uint8_t>(std::clamp<std::uint32_t>(value, argument.min, argument.max));
}

}  // namespace

// Held by shared pointer, because a frame may still be on its way when RefreshList drops the
// keyboard from the list. The spec and the lane are set once, before the entry is listed; the rest
// changes only under the mutex.
struct KeyboardHub::Entry {
  std::shared_ptr<const ControllerSpec> spec;
  ControllerState wanted;
  bool ledsDirty = false;
  bool modeDirty = false;
  Clock::time_point newestUpdate{};
  // What the keyboard shows as far as this program knows; written only by
  // the sending thread, under the mutex.
  std::vector<std::optional<Rgb>> shown;
  // Empty means not known, here and in the fields around it. An empty optional differs from every
  // value, so comparing it with what is wanted always finds something to send.
  std::optional<std::int32_t> shownMode;
  std::optional<Rgb> shownModeColour;
  std::optional<std::uint8_t> shownModeValue;
  // Whether the last frame failed, so that a run of failures is logged once and not for each
  // frame.
  bool failing = false;
  std::size_t lane = 0;  // the lane that sends its frames
};

// A copy of one keyboard's pending frame, taken under the lock and sent
// without it.
struct KeyboardHub::Work {
  // Where the result is written back; it also keeps the entry alive while the frame is sent.
  std::shared_ptr<Entry> entry;
  std::shared_ptr<const ControllerSpec> spec;
  ControllerState wanted;
  bool applyMode = false;
  Clock::time_point newestUpdate{};
  std::vector<std::optional<Rgb>> shown;
  std::optional<std::int32_t> shownMode;
  std::optional<Rgb> shownModeColour;
  std::optional<std::uint8_t> shownModeValue;
};

// No thread runs until Start. Without a factory for backends there is one lane, whatever count was
// asked for. The lane count is read from the stored lanes, and the pending flags are sized by the
// lane count, so the class must declare these members in that order.
KeyboardHub::KeyboardHub(KeyboardBackend& backend, Log log, FrameObserver observer, Lanes lanes,
                         std::function<void()> listChanged)
    : backend_(backend),
      log_(std::move(log)),
      observer_(std::move(observer)),
      lanes_(std::move(lanes)),
      listChanged_(std::move(listChanged)),
      laneCount_(lanes_.make && lanes_.count > 0 ? lanes_.count : 1),
      lanePending_(laneCount_, false) {}

KeyboardHub::~KeyboardHub() { Stop(); }

void KeyboardHub::Start(std::chrono::milliseconds pollEvery) {
  if (lanes_.make) {
    for (std::size_t lane = 0; lane < laneCount_; ++lane) laneBackends_.push_back(lanes_.make());
    watcher_ = lanes_.make();
  }
  threads_.emplace_back([this, pollEvery] { RunList(pollEvery); });
  for (std::size_t lane = 0; lane < laneCount_; ++lane) {
    // The lambda's reference names the backend itself and not this loop's variable, so it holds
    // after the pass ends. The backend must outlive the thread.
    KeyboardBackend& backend = laneBackends_.empty() ? backend_ : *laneBackends_[lane];
    threads_.emplace_back([this, lane, &backend] { RunLane(lane, backend); });
  }
  if (watcher_) threads_.emplace_back([this] { RunWatch(*watcher_); });
}

// The atomic flag lets a key loop in SendFrame leave off at its next key without taking the lock.
// The second flag is set under the mutex, so that no thread can check it, miss the change and then
// sleep through the notification. The watcher waits inside its backend and not on the condition
// variable, hence the separate interrupt.
void KeyboardHub::Stop() {
  stopping_.store(true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (watcher_) watcher_->Interrupt();
  for (std::thread& thread : threads_) thread.join();
  // With the list empty, the destructor's call after an explicit Stop has nothing left to join.
  threads_.clear();
}

// Takes the mutex itself, so the caller must have let go of it. Every thread is notified because
// all wait on the same variable: waking just one could pick a thread whose condition is still
// false, and the lane would sleep on.
void KeyboardHub::Wake(std::size_t lane) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lanePending_[lane] = true;
  }
  wake_.notify_all();
}

// Only raises a flag: several changes told before the list thread wakes lead to one request for
// the list.
void KeyboardHub::ListChanged() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listWanted_ = true;
  }
  wake_.notify_all();
}

// Asks for the list when told it changed; polls only while nobody tells.
void KeyboardHub::RunList(std::chrono::milliseconds pollEvery) {
  // Due at once, so the first list is fetched without waiting for a poll interval.
  Clock::time_point nextPoll = Clock::now();
  for (;;) {
    bool rescan = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      auto ready = [this] { return stop_ || listWanted_ || rescanWanted_; };
      if (watching_) {
        // While the watcher follows the list there is no time limit; the end of the watch also
        // wakes this, and polling takes over.
        wake_.wait(lock, [&] { return ready() || !watching_; });
      } else {
        wake_.wait_until(lock, nextPoll, ready);
      }
      if (stop_) return;
      const bool wanted = listWanted_ || rescanWanted_;
      rescan = rescanWanted_;
      // Cleared before the service is asked, so that a change told during the request raises the
      // flag again and gets its own pass.
      listWanted_ = rescanWanted_ = false;
      if (!wanted && Clock::now() < nextPoll) continue;
    }
    if (rescan) backend_.Rescan();
    // Called with the mutex free, so the callback may ask the hub about the new list.
    if (RefreshList() && listChanged_) listChanged_();
    // The list is asked for seldom: its connection is not kept, so that the
    // lanes leave the service a slot for its other clients.
    if (lanes_.make) backend_.Release();
    // Counted from the end of the refresh, so a slow service gets the full pause between two
    // polls.
    nextPoll = Clock::now() + pollEvery;
  }
}

void KeyboardHub::RunLane(std::size_t lane, KeyboardBackend& backend) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || lanePending_[lane]; });
      if (stop_) return;
      // The flag is cleared before the frames are taken. A change arriving in between raises it
      // again and at worst costs an empty pass; the other way round it could be lost. Changes that
      // arrive during a send gather in the wanted state, so twenty updates become one next frame
      // with the latest colours.
      lanePending_[lane] = false;
    }
    for (Work& item : TakePending(lane)) SendFrame(item, backend);
  }
}

// A lost watch is taken up again; a service that cannot tell of changes is
// asked again now and then, in case a newer one took its place.
void KeyboardHub::RunWatch(KeyboardBackend& watcher) {
  constexpr std::chrono::seconds kRetryLost{1};
  constexpr std::chrono::seconds kRetryUnsupported{30};
  for (;;) {
    // The callback first comes when following begins, and that is what stops the polling. It gives
    // up the mutex before ListChanged, which takes it itself.
    const auto end = watcher.WatchList([this] {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        watching_ = true;
      }
      ListChanged();
    });
    {
      std::unique_lock<std::mutex> lock(mutex_);
      watching_ = false;
      listWanted_ = true;  // what changed while nobody watched
      wake_.notify_all();
      if (end == KeyboardBackend::WatchEnd::Interrupted) return;
      const auto retry = end == KeyboardBackend::WatchEnd::Lost
                             ? std::chrono::duration_cast<Clock::duration>(kRetryLost)
                             : std::chrono::duration_cast<Clock::duration>(kRetryUnsupported);
      // Waiting releases the mutex, so the list thread can poll during the pause. True here means
      // the hub is stopping and not that the pause is over.
      if (wake_.wait_for(lock, retry, [this] { return stop_; })) return;
    }
  }
}

// Returns whether the set of keyboards changed. The service is asked before the mutex is taken, so
// clients are not held up by a slow answer.
bool KeyboardHub::RefreshList() {
  auto listed = backend_.ListKeyboards();
  if (!listed) {
    if (serviceReachable_)
      log_("the keyboard service cannot be reached; no keyboards until it can");
    serviceReachable_ = false;
    // An unreachable service counts as an empty list: the keyboards go, and with them the lighting
    // clients had set.
    listed.emplace();
  } else if (!serviceReachable_) {
    log_("the keyboard service is reachable again");
    serviceReachable_ = true;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The order counts too, since clients name keyboards by their position. The sizes are compared
  // first because std::equal would otherwise read past the shorter list.
  const bool same =
      listed->size() == entries_.size() &&
      std::equal(listed->begin(), listed->end(), entries_.begin(),
                 [](const KeyboardDescription& keyboard, const std::shared_ptr<Entry>& entry) {
                   return keyboard == entry->spec->keyboard;
                 });
  if (same) return false;
  std::vector<std::shared_ptr<Entry>> next;
  for (const KeyboardDescription& keyboard : *listed) {
    // An unchanged description keeps its entry, with the wanted lighting and what is known to be
    // shown. Any difference, a new firmware version for one, makes it a new keyboard that starts
    // from the initial state.
    auto kept = std::find_if(entries_.begin(), entries_.end(),
                             [&](const auto& entry) { return entry->spec->keyboard == keyboard; });
    if (kept != entries_.end()) {
      next.push_back(*kept);
      continue;
    }
    auto entry = std::make_shared<Entry>();
    // Deals new keyboards out by position: with two lanes, positions 0, 1 and 2 get lanes 0, 1 and
    // 0. A kept entry stays in its lane even if its position shifts, so its frames are always sent
    // by the same thread.
    entry->lane = next.size() % laneCount_;
    entry->spec = std::make_shared<const ControllerSpec>(MakeControllerSpec(keyboard));
    entry->wanted = InitialState(*entry->spec);
    // Nothing is known of a new keyboard's keys. It is not marked dirty either, so it keeps its
    // own lighting until a client sets something.
    entry->shown.assign(entry->spec->keys.size(), std::nullopt);
    next.push_back(std::move(entry));
  }
  entries_ = std::move(next);
  // Raised only after the new list is in place and while the mutex is held, so whoever sees the
  // new number and then takes the mutex finds the new list.
  generation_.fetch_add(1);
  return true;
}

// Sends the pending frames of every lane on the calling thread; the largest size_t stands for all
// lanes.
void KeyboardHub::SendPending() {
  for (Work& item : TakePending(static_cast<std::size_t>(-1))) SendFrame(item, backend_);
}

std::vector<KeyboardHub::Work> KeyboardHub::TakePending(std::size_t lane) {
  std::vector<Work> work;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : entries_) {
    if (lane != static_cast<std::size_t>(-1) && entry->lane != lane) continue;
    if (!entry->ledsDirty && !entry->modeDirty) continue;
    Work item;
    item.entry = entry;
    item.spec = entry->spec;
    item.wanted = entry->wanted;
    // The mode also counts as pending when it was never sent: the first SetLeds on a new keyboard
    // finds no shown mode, which differs from 0, and so Direct is applied before the keys.
    item.applyMode = entry->modeDirty || entry->shownMode != entry->wanted.activeMode;
    item.newestUpdate = entry->newestUpdate;
    item.shown = entry->shown;
    item.shownMode = entry->shownMode;
    item.shownModeColour = entry->shownModeColour;
    item.shownModeValue = entry->shownModeValue;
    // Cleared together with the copy, under one lock: a change made while the frame is being sent
    // marks the entry again for the next one.
    entry->ledsDirty = entry->modeDirty = false;
    work.push_back(std::move(item));
  }
  return work;
}

// Works on the copy without the mutex, in two steps: first the mode, if it changed, then for
// Direct the keys that differ. The active mode must be a valid index, which SetMode and
// ApplyProfile see to.
void KeyboardHub::SendFrame(Work& work, KeyboardBackend& backend) {
  const ControllerSpec& spec = *work.spec;
  const KeyboardDescription& keyboard = spec.keyboard;
  const Clock::time_point start = Clock::now();
  const auto modeIndex = static_cast<std::size_t>(work.wanted.activeMode);
  const ModeSpec& mode = spec.modes[modeIndex];
  const Rgb modeColour = work.wanted.modeColours[modeIndex];
  FrameReport report;
  report.model = keyboard.model;
  report.deviceId = keyboard.deviceId;
  bool ok = true;
  bool needsCommit = false;

  // What the model data says the keyboard has: lighting tables shown on a
  // commit, and one request for every key.
  const bool tables = keyboard.model->capabilities.commit;
  const bool allKeys = keyboard.model->capabilities.allKeysColour;
  const std::uint8_t modeValue =
      ArgumentValue(mode.effect.argument, work.wanted.modeSettings[modeIndex]);
  // A client that sets the same mode again with the same colour and argument causes no request,
  // and an effect is not sent anew. A new colour counts only in a mode that takes one.
  const bool modeChanged = work.shownMode != work.wanted.activeMode ||
                           (mode.takesColour() && work.shownModeColour != modeColour) ||
                           work.shownModeValue != modeValue;
  if (work.applyMode && modeChanged) {
    report.modeApplied = true;
    switch (mode.kind) {
      case ModeKind::Direct:
        if (tables) {
          // Clears the per-key effects the earlier mode left in the tables.
          if (backend.SetAllKeys(keyboard, Rgb{})) {
            // Every key is now known to be black, so the key loop sends only those wanted in
            // another colour.
            work.shown.assign(work.shown.size(), Rgb{});
          } else {
            ok = false;
            work.shown.assign(work.shown.size(), std::nullopt);
          }
        } else if (allKeys && work.shownMode) {
          // After an all-keys mode what each key shows is not known.
          work.shown.assign(work.shown.size(), std::nullopt);
        }
        break;
      case ModeKind::Static:
        // Without a request for all keys, the colour goes out key by key, past the keys that
        // already show it. Each key sent is recorded, so a later change to Direct can still send
        // only the differences.
        if (!allKeys) {
          for (std::size_t i = 0; i < spec.keys.size() && !stopping_.load(); ++i) {
            if (work.shown[i] == modeColour) continue;
            if (!backend.SetKeyColour(keyboard, spec.keys[i], modeColour)) {
              // A failed key ends the frame; the keys left are sent next time.
              work.shown[i] = std::nullopt;
              ok = false;
              break;
            }
            work.shown[i] = modeColour;
          }
        } else {
          const bool sent = backend.SetAllKeys(keyboard, modeColour);
          work.shown.assign(work.shown.size(),
                            sent ? std::optional<Rgb>(modeColour) : std::nullopt);
          ok = ok && sent;
          needsCommit = tables;
        }
        break;
      case ModeKind::Effect:
        ok = backend.SetEffect(keyboard, mode.effect, modeColour, modeValue) && ok;
        // Under an effect the colour of a single key is not known, so none may be skipped later on
        // the strength of what was sent before.
        work.shown.assign(work.shown.size(), std::nullopt);
        needsCommit = tables;
        break;
    }
    work.shownMode = work.wanted.activeMode;
    work.shownModeColour = modeColour;
    work.shownModeValue = modeValue;
  }

  // Also runs when the mode did not change, which is the usual case while a client streams
  // colours. If applying the mode failed, no keys are sent.
  if (mode.kind == ModeKind::Direct && ok) {
    for (std::size_t i = 0; i < spec.keys.size() && !stopping_.load(); ++i) {
      // If one key of a hundred changed, one request goes out.
      if (work.shown[i] == work.wanted.colours[i]) continue;
      ++report.keysSent;
      if (!backend.SetKeyColour(keyboard, spec.keys[i], work.wanted.colours[i])) {
        // A keyboard that fails one key would fail the rest as slowly: the
        // frame ends here, and the next one sends what is still to show.
        work.shown[i] = std::nullopt;
        ok = false;
        break;
      }
      work.shown[i] = work.wanted.colours[i];
    }
    // One commit covers the whole frame, and a frame that sent no key and no mode needs none.
    needsCommit = needsCommit || (tables && report.keysSent > 0);
  }
  if (needsCommit && ok) ok = backend.Commit(keyboard);

  const Clock::time_point end = Clock::now();
  report.ok = ok;
  report.duration = end - start;
  // Counted from the client's latest change, so it includes the wait for the lane: a change at 0
  // ms, sent from 5 to 20 ms, has a delay of 20 and a duration of 15.
  report.delay = end - work.newestUpdate;
  report.newestUpdate = work.newestUpdate;
  bool logFailure = false;
  bool logRecovery = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = *work.entry;
    // Only what is shown goes back. The wanted state in the entry may be newer than this frame's
    // copy and must not be overwritten.
    entry.shown = std::move(work.shown);
    entry.shownMode = work.shownMode;
    entry.shownModeColour = work.shownModeColour;
    entry.shownModeValue = work.shownModeValue;
    logFailure = !ok && !entry.failing;
    logRecovery = ok && entry.failing;
    entry.failing = !ok;
  }
  const std::string name = ModelText(keyboard.model) + " keyboard " + spec.keyboard.firmware +
                           " (id " + std::to_string(keyboard.deviceId) + ")";
  // Logging and the observer come after the mutex is released, so a slow one does not hold up
  // clients.
  if (logFailure) log_("the service refused lighting for the " + name + "; later frames retry");
  if (logRecovery) log_("lighting reaches the " + name + " again");
  if (observer_) observer_(report);
}

std::size_t KeyboardHub::ControllerCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

// Describes what clients asked for, which may be ahead of what the keyboard shows. The index is a
// position in the current list and can mean another keyboard once the list changes.
std::optional<ControllerData> KeyboardHub::Describe(std::size_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index >= entries_.size()) return std::nullopt;
  return DescribeController(*entries_[index]->spec, entries_[index]->wanted);
}

std::optional<std::size_t> KeyboardHub::LedCount(std::size_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index >= entries_.size()) return std::nullopt;
  return entries_[index]->spec->keys.size();
}

bool KeyboardHub::SetLeds(std::size_t index, std::size_t first, std::span<const Rgb> colours) {
  std::size_t lane = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= entries_.size()) return false;
    Entry& entry = *entries_[index];
    std::vector<Rgb>& wanted = entry.wanted.colours;
    if (first >= wanted.size()) return false;
    // Colours beyond the last LED are dropped: with 10 LEDs, five colours from LED 8 on set two.
    // The check above keeps the subtraction from wrapping.
    const std::size_t count = std::min(colours.size(), wanted.size() - first);
    std::copy_n(colours.begin(), count, wanted.begin() + static_cast<std::ptrdiff_t>(first));
    // The active mode stays as it is. Outside Direct the colours are stored, and go to the
    // keyboard once Direct is chosen.
    entry.ledsDirty = true;
    entry.newestUpdate = Clock::now();
    lane = entry.lane;
  }
  Wake(lane);
  return true;
}

// Changes mode and perhaps colour but keeps the mode's other settings, by filling them in and
// calling the other overload. The mutex is released first, as that one takes it again; it also
// turns down an index or mode out of range.
bool KeyboardHub::SetMode(std::size_t index, std::size_t mode, std::optional<Rgb> colour) {
  ModeFields fields;
  if (colour) fields.colours = {*colour};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < entries_.size() && mode < entries_[index]->spec->modes.size()) {
      const ModeSettings& kept = entries_[index]->wanted.modeSettings[mode];
      fields.speed = kept.speed;
      fields.brightness = kept.brightness;
      fields.direction = kept.direction;
      if (!colour) fields.colours = kept.colours;
    }
  }
  return SetMode(index, mode, fields);
}

bool KeyboardHub::SetMode(std::size_t index, std::size_t mode, const ModeFields& fields) {
  std::size_t lane = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= entries_.size()) return false;
    Entry& entry = *entries_[index];
    if (mode >= entry.spec->modes.size()) return false;
    entry.wanted.activeMode = static_cast<std::int32_t>(mode);
    ModeSettings& settings = entry.wanted.modeSettings[mode];
    settings = {fields.speed, fields.brightness, fields.direction, fields.colours};
    // Only the first colour is used for lighting. An empty list leaves the mode's earlier colour
    // in force.
    if (!fields.colours.empty() && entry.spec->modes[mode].takesColour()) {
      entry.wanted.modeColours[mode] = fields.colours.front();
    }
    entry.modeDirty = true;
    entry.newestUpdate = Clock::now();
    lane = entry.lane;
  }
  Wake(lane);
  return true;
}

// Saves the wanted state and not what is shown. Of each mode it fills just the four settings that
// ApplyProfile reads back.
std::vector<ProfileEntry> KeyboardHub::SnapshotProfile() const {
  std::vector<ProfileEntry> entries;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : entries_) {
    ProfileEntry saved;
    saved.identity = StableSerial(entry->spec->keyboard);
    saved.mode = entry->wanted.activeMode;
    saved.leds = entry->wanted.colours;
    for (const ModeSettings& settings : entry->wanted.modeSettings) {
      ModeFields mode;
      mode.speed = settings.speed;
      mode.brightness = settings.brightness;
      mode.direction = settings.direction;
      mode.colours = settings.colours;
      saved.modes.push_back(std::move(mode));
    }
    entries.push_back(std::move(saved));
  }
  return entries;
}

std::size_t KeyboardHub::ApplyProfile(const std::vector<ProfileEntry>& profile) {
  std::vector<std::size_t> lanes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Goes through the connected keyboards and not the profile: a saved entry with no keyboard is
    // passed over, and keyboards with the same identity all get the first match. Everything is
    // checked before anything is written, so a keyboard takes its entry whole or stays as it was.
    for (const auto& entry : entries_) {
      const std::string identity = StableSerial(entry->spec->keyboard);
      auto saved = std::find_if(profile.begin(), profile.end(),
                                [&](const ProfileEntry& e) { return e.identity == identity; });
      // A profile of another model, or one the layout no longer fits, is
      // not forced onto the keyboard.
      if (saved == profile.end() || saved->leds.size() != entry->wanted.colours.size() ||
          saved->modes.size() != entry->spec->modes.size() || saved->mode < 0 ||
          static_cast<std::size_t>(saved->mode) >= entry->spec->modes.size()) {
        continue;
      }
      ControllerState& wanted = entry->wanted;
      wanted.activeMode = saved->mode;
      wanted.colours = saved->leds;
      for (std::size_t i = 0; i < saved->modes.size(); ++i) {
        const ModeFields& mode = saved->modes[i];
        wanted.modeSettings[i] = {mode.speed, mode.brightness, mode.direction, mode.colours};
        if (!mode.colours.empty() && entry->spec->modes[i].takesColour()) {
          wanted.modeColours[i] = mode.colours.front();
        }
      }
      entry->ledsDirty = entry->modeDirty = true;
      entry->newestUpdate = Clock::now();
      lanes.push_back(entry->lane);
    }
    // Set directly, since Wake would lock the mutex a second time. A lane may be listed more than
    // once, as there is one item for each keyboard changed; the returned count is therefore of
    // keyboards.
    for (std::size_t lane : lanes) lanePending_[lane] = true;
  }
  wake_.notify_all();
  return lanes.size();
}

// Returns at once; the list thread makes the request and then fetches the list.
void KeyboardHub::RequestRescan() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rescanWanted_ = true;
  }
  wake_.notify_all();
}

}  // namespace halcy::openrgb
