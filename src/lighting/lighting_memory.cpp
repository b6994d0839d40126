/*
 * Remembers the lighting requests each keyboard accepted and sends them again when it is opened or
 * has slept. RestoreOpened ties the current device id to a lasting identity, under which Record
 * files later requests. A change marks the table dirty, and a writer thread saves it to the state
 * file with a pause between writes. `mutex_` guards the table, the id map and the write flags, and
 * is not held while a keyboard is driven or a file is written.
 */
#include "lighting/lighting_memory.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>
#include <type_traits>
#include <utility>

#include "devices/model_descriptor.h"
#include "lighting/state_store.h"

namespace halcy {
namespace {

// Byte by byte: identities and Linux paths are bytes, and a log line must
// not fail on one that is not valid text.
std::wstring Wide(const std::string& text) {
  std::wstring wide;
  for (unsigned char c : text) wide += static_cast<wchar_t>(c);
  return wide;
}

// A template, so that only the platform's branch is compiled.
template <class Path>
std::wstring PathText(const Path& path) {
  if constexpr (std::is_same_v<typename Path::value_type, wchar_t>) {
    return path.native();
  } else {
    return Wide(path.native());
  }
}

std::wstring ErrorText(const std::wstring& operation, std::uint32_t error) {
  wchar_t text[512];
  std::swprintf(text, std::size(text), L"%ls failed w/err 0x%08lx", operation.c_str(),
                static_cast<unsigned long>(error));
  return text;
}

// An empty response means the model gave no reply, which counts as a refusal.
bool Accepted(const PipeResponse& response) {
  return !response.Empty() && (response.status == StatusOk || response.status == StatusDone);
}

const ModelDescriptor* ModelOf(const HCDevice& device) { return FindModel(device.modelType()); }

}  // namespace

std::string KeyboardIdentity(const char* modelName, const hid_device_info& record) {
  return KeyboardIdentity(modelName, SerialNumberText(record.serial_number),
                          record.path != nullptr ? record.path : "");
}

std::string KeyboardIdentity(const char* modelName, const std::string& serial,
                             const std::string& path) {
  std::string identity = modelName;
  // A serial number keeps the identity the same on another port; without one the path has to do.
  // Model "m" with serial "A1" becomes "m serial A1".
  identity += serial.empty() ? " path " + path : " serial " + serial;
  return identity;
}

LightingMemory::LightingMemory(LightingSettings settings) : settings_(std::move(settings)) {
  // Without a directory neither file nor thread is used, and the lighting is remembered only while
  // this object lives.
  if (settings_.directory.empty()) return;
  // Runs before the writer thread exists, so it needs no lock.
  LoadStateFile();
  writer_ = std::thread([this] { RunWriter(); });
}

void LightingMemory::LoadStateFile() {
  const std::filesystem::path path = settings_.directory / kStateFileName;
  std::error_code e;
  // Made by the service at its first write, which also reports a file in
  // its place; a folder already there must be one nobody else could have
  // planted a file in.
  const auto kind = std::filesystem::symlink_status(settings_.directory, e).type();
  if (kind != std::filesystem::file_type::directory &&
      kind != std::filesystem::file_type::symlink) {
    return;
  }
  // A refused folder is left as it is; the file in it is neither read nor renamed.
  if (const std::string problem = StateDirectoryProblem(settings_.directory); !problem.empty()) {
    Log(L"Reading the lighting state " + PathText(path) + L" refused: " + Wide(problem) +
        L"; starting with no remembered lighting");
    return;
  }
  const StateFileContents contents = ReadStateFile(path, kMaxStateFileSize);
  // No file yet is no failure, so nothing is logged.
  if (contents.outcome == StateFileContents::Outcome::Missing) return;
  std::wstring why;
  if (contents.outcome == StateFileContents::Outcome::Unusable) {
    why = L"the file is " + Wide(contents.reason);
  } else if (std::optional<LightingTable> table = ParseStateFile(contents.text)) {
    table_ = std::move(*table);
    return;
  } else {
    why = L"the file is damaged";
  }
  // Kept for a look, out of the way of the next write.
  std::filesystem::path aside = path;
  aside += ".damaged";
  std::filesystem::rename(path, aside, e);
  Log(L"Reading the lighting state " + PathText(path) + L" failed: " + why +
      L"; starting with no remembered lighting");
}

LightingMemory::~LightingMemory() {
  {
    // Set under the lock, so that the writer cannot miss it between testing its condition and
    // falling asleep.
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  // The writer leaves without saving once `ending_` is set, so this writes the last changes.
  Flush();
}

void LightingMemory::RestoreOpened(HCDevice& device, const hid_device_info& record) {
  const ModelDescriptor* model = ModelOf(device);
  if (model == nullptr) return;
  const std::string identity = KeyboardIdentity(model->name, record);
  {
    std::lock_guard lock(mutex_);
    // Noted even when restoring is switched off, because Record ignores a device without an
    // identity.
    identities_[device.deviceId] = identity;
    if (auto it = table_.find(identity); it != table_.end()) it->second.DropUncommitted();
  }
  if (settings_.restore) Replay(device, identity);
}

void LightingMemory::RestoreAgain(std::uint32_t deviceId, const SendRequest& send) {
  if (!settings_.restore) return;
  std::string identity;
  {
    std::lock_guard lock(mutex_);
    auto it = identities_.find(deviceId);
    if (it == identities_.end()) return;
    // RequestsFor locks `mutex_` itself, and the mutex is not recursive, so this block has to end
    // first.
    identity = it->second;
  }
  // The keyboard slept with the driver's tables as they are, so what awaits
  // a commit still waits in them.
  const std::vector<std::vector<std::uint8_t>> requests = RequestsFor(identity, deviceId);
  std::size_t failed = 0;
  for (const std::vector<std::uint8_t>& request : requests) failed += send(request) ? 0 : 1;
  LogReplay(identity, failed, requests.size());
}

void LightingMemory::Replay(HCDevice& device, const std::string& identity) {
  // Works on a copy, so `mutex_` is free while the keyboard handles the requests.
  const std::vector<std::vector<std::uint8_t>> requests = RequestsFor(identity, device.deviceId);
  std::size_t failed = 0;
  for (const std::vector<std::uint8_t>& bytes : requests) {
    std::unique_ptr<PipeRequest> request =
        ParseRequest(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    PipeResponse response;
    if (request) {
      response.kind = request->kind;
      device.HandleRequest(*request, response);
    }
    // A request that does not parse counts as failed too; the remaining ones are still sent.
    if (!request || !Accepted(response)) ++failed;
  }
  LogReplay(identity, failed, requests.size());
}

std::vector<std::vector<std::uint8_t>> LightingMemory::RequestsFor(const std::string& identity,
                                                                   std::uint32_t deviceId) const {
  std::vector<std::vector<std::uint8_t>> requests;
  std::lock_guard lock(mutex_);
  auto it = table_.find(identity);
  if (it == table_.end()) return requests;
  // Replay returns copies, so the new id does not reach the remembered requests.
  for (LightingEntry& entry : it->second.Replay()) {
    // The id the keyboard has now, not the one it had when it was told.
    for (std::size_t i = 0; i < 4 && i < entry.request.size(); ++i) {
      // Low byte first: id 0x0102 becomes 02 01 00 00.
      entry.request[i] = static_cast<std::uint8_t>(deviceId >> (8 * i));
    }
    requests.push_back(std::move(entry.request));
  }
  return requests;
}

void LightingMemory::LogReplay(const std::string& identity, std::size_t failed,
                               std::size_t total) const {
  if (failed == 0) return;
  Log(L"Restoring the lighting of " + Wide(identity) + L" failed for " + std::to_wstring(failed) +
      L" of " + std::to_wstring(total) + L" requests");
}

void LightingMemory::Record(const HCDevice& device, std::span<const std::uint8_t> request,
                            const PipeResponse& response) {
  if (!Accepted(response)) return;
  const ModelDescriptor* model = ModelOf(device);
  if (model == nullptr || model->describeLighting == nullptr) return;
  const LightingEffect effect = model->describeLighting(request);
  if (effect.scope == LightingEffect::Scope::None) return;
  std::lock_guard lock(mutex_);
  auto it = identities_.find(device.deviceId);
  if (it == identities_.end()) return;
  // The first request creates the keyboard's entry. Accept returns false for a request awaiting a
  // commit, so that alone causes no write.
  if (table_[it->second].Accept(request, effect)) Changed();
}

void LightingMemory::DeviceRemoved(std::uint32_t deviceId) {
  std::lock_guard lock(mutex_);
  auto it = identities_.find(deviceId);
  if (it == identities_.end()) return;
  // Taken out before the erase, which destroys the map's string.
  const std::string identity = std::move(it->second);
  identities_.erase(it);
  // A re-plug may already have listed the keyboard again under a new id.
  for (const auto& [id, other] : identities_) {
    if (other == identity) return;
  }
  auto kept = table_.find(identity);
  // Only an entry with nothing to replay goes; other lighting waits for the keyboard's return.
  // Requests still awaiting a commit do not keep an entry.
  if (kept != table_.end() && kept->second.Empty()) table_.erase(kept);
}

std::size_t LightingMemory::TrackedDevices() const {
  std::lock_guard lock(mutex_);
  return identities_.size();
}

// Counts unplugged keyboards and those loaded from the state file as well.
std::size_t LightingMemory::TrackedKeyboards() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

// True means the device is known, even if nothing was remembered. Its identity stays, so later
// requests are recorded afresh.
bool LightingMemory::Forget(const HCDevice& device) {
  std::lock_guard lock(mutex_);
  auto it = identities_.find(device.deviceId);
  if (it == identities_.end()) return false;
  if (table_.erase(it->second) > 0) Changed();
  return true;
}

// No value means an unknown model or device, or a model without data; an empty list means a known
// keyboard with nothing remembered.
std::optional<std::vector<ShownKey>> LightingMemory::Shown(const HCDevice& device) const {
  const ModelDescriptor* model = ModelOf(device);
  if (model == nullptr || model->data == nullptr) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = identities_.find(device.deviceId);
  if (it == identities_.end()) return std::nullopt;
  auto lighting = table_.find(it->second);
  if (lighting == table_.end()) return std::vector<ShownKey>{};
  return ShownColours(*model->data, lighting->second.Replay(), lighting->second.Uncommitted());
}

std::vector<LightingEntry> LightingMemory::Remembered(const std::string& identity) const {
  std::lock_guard lock(mutex_);
  auto it = table_.find(identity);
  return it == table_.end() ? std::vector<LightingEntry>{} : it->second.Replay();
}

// Counts attempts, failed ones included.
int LightingMemory::WriteCount() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

// The caller holds `mutex_`.
void LightingMemory::Changed() {
  dirty_ = true;
  wake_.notify_all();
}

void LightingMemory::RunWriter() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return dirty_ || ending_; });
    if (ending_) return;
    // The result can be ignored, as a failure leaves `dirty_` set and the loop tries again after
    // the pause.
    WriteNow(lock);
    // However many requests arrive meanwhile, the next write waits.
    wake_.wait_for(lock, settings_.writeInterval, [this] { return ending_; });
  }
}

std::uint32_t LightingMemory::Flush() {
  std::unique_lock lock(mutex_);
  return WriteNow(lock);
}

// `lock` must be held on entry and is held again on return, though it is released in between.
std::uint32_t LightingMemory::WriteNow(std::unique_lock<std::mutex>& lock) {
  if (settings_.directory.empty()) return 0;
  // One write at a time, as the writer thread and a Flush share the
  // temporary file; a Flush also waits for a write under way.
  lock.unlock();
  // Taken while `mutex_` is free: a write under way holds this one and needs `mutex_` to finish,
  // so the opposite order could deadlock.
  std::lock_guard writing(writeMutex_);
  lock.lock();
  // Tested after the wait, since the write waited for may already have saved everything.
  if (!dirty_) return 0;
  const std::string text = FormatStateFile(table_);
  // Cleared under the same lock that covered the formatting, so a change made during the file
  // write sets it again and is not lost.
  dirty_ = false;
  lock.unlock();
  std::error_code e;
  std::filesystem::create_directories(settings_.directory, e);
  const std::filesystem::path path = settings_.directory / kStateFileName;
  // Checked after creation, so a folder made just now is examined too; a problem becomes EPERM and
  // nothing is written.
  const std::string problem = StateDirectoryProblem(settings_.directory);
  const std::uint32_t error =
      problem.empty() ? WriteFileAtomically(path, text) : static_cast<std::uint32_t>(EPERM);
  lock.lock();
  ++writes_;
  if (error != 0) {
    // Tried again after the interval; logged once until a write succeeds.
    dirty_ = true;
    if (!writeFailed_) {
      writeFailed_ = true;
      // The log callback runs without `mutex_`, so it may call back into this object's locking
      // methods.
      lock.unlock();
      Log(ErrorText(L"Writing the lighting state " + PathText(path), error) +
          (problem.empty() || !std::filesystem::is_directory(settings_.directory, e)
               ? L""
               : L": refused, " + Wide(problem)));
      lock.lock();
    }
  } else {
    // A success lets the next failure be logged again.
    writeFailed_ = false;
  }
  return error;
}

void LightingMemory::Log(const std::wstring& message) const {
  if (settings_.log) settings_.log(message);
}

}  // namespace halcy
