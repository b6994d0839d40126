/*
 * Carries out keyboard requests through a client connection to the service, which is opened when
 * first needed and reopened after a failure. Run wraps the simple requests and reduces their
 * results to true or false, while ListKeyboards follows the same steps but keeps the listed
 * values. WatchList occupies the same client_ for as long as it runs, so other requests need an
 * object of their own. Interrupt ends a watch from another thread, with watchMutex_ and
 * interrupted_ shared between the two.
 */
#include "service_backend.h"

#include "wire/wire_format.h"

namespace halcy::openrgb {
namespace {

namespace hc = halcy::client;

hc::ClientOptions Options() {
  hc::ClientOptions options;
  options.connectTimeout = std::chrono::milliseconds(1000);
  // A Basso commit uploads five tables; leave it time on a slow keyboard.
  options.replyTimeout = std::chrono::milliseconds(5000);
  return options;
}

// After a failed connect, requests fail at once for this long instead of
// each trying again: a frame of a hundred keys must not wait a hundred times.
constexpr std::chrono::milliseconds kReconnectAfter{500};

hc::Keyboard KeyboardOf(const KeyboardDescription& keyboard) {
  hc::Keyboard typed;
  typed.deviceId = keyboard.deviceId;
  typed.productId = keyboard.productId;
  typed.model = hc::ModelOfProduct(keyboard.productId);
  typed.modelName = keyboard.model ? keyboard.model->name : "";
  return typed;
}

hc::Colour ColourOf(const Rgb& colour) { return {colour.r, colour.g, colour.b}; }

// Tells a broken connection from a request the service answered with an error. Done closes the
// connection only for the former; kinds not named here keep it open.
bool TransportFailed(hc::ErrorKind kind) {
  switch (kind) {
    case hc::ErrorKind::NotRunning:
    case hc::ErrorKind::AccessDenied:
    case hc::ErrorKind::Timeout:
    case hc::ErrorKind::Closed:
    case hc::ErrorKind::Io:
      return true;
    default:
      return false;
  }
}

}  // namespace

ServiceBackend::ServiceBackend(std::string endpoint)
    : endpoint_(std::move(endpoint)), client_(Options()) {}

// A live connection is looked for first, so the pause set by an earlier failed connect holds back
// only new attempts.
bool ServiceBackend::Connected() {
  if (client_.IsConnected()) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now < retryAt_) return false;
  if (!client_.Connect(endpoint_)) {
    retryAt_ = now + kReconnectAfter;
    return false;
  }
  return true;
}

template <class T>
bool ServiceBackend::Done(const hc::Result<T>& result) {
  // Closing makes the next request connect afresh, and a reply arriving after a timeout cannot be
  // taken for the answer to a later request.
  if (TransportFailed(result.kind)) client_.Close();
  return result.ok();
}

template <class F>
bool ServiceBackend::Run(const F& request) {
  // Read before Connected, which may open a connection itself. Only a connection that was already
  // open earns the one retry; a fresh one that closes is a real failure. The request may thus run
  // twice and must bear repeating.
  const bool wasConnected = client_.IsConnected();
  if (!Connected()) return false;
  auto result = request();
  // The service closes a connection idle long while others wait for a slot.
  if (wasConnected && result.kind == hc::ErrorKind::Closed) {
    client_.Close();
    if (!Connected()) return false;
    result = request();
  }
  return Done(result);
}

void ServiceBackend::Identify(const hc::Keyboard& typed, KeyboardDescription& keyboard) {
  if (auto identity = client_.Identify(typed); Done(identity)) keyboard.path = identity.value.path;
  std::uint8_t request[kHeaderSize] = {};
  WriteLe32(request, typed.deviceId);
  WriteLe16(request + 4, Command);
  request[6] = kCommandKeyboardIdentity;
  auto raw = client_.Raw(request);
  if (!Done(raw) || !raw.value.reply || raw.status != StatusResult) return;
  // Serial length, serial, identity length, identity.
  const std::vector<std::uint8_t>& payload = raw.value.reply->payload;
  // Reads one length-prefixed text and moves at past it. For the payload 3 A B C 2 x y, the first
  // call checks 7 - 0 - 1 = 6 against 3 and moves at to 4; the second checks 2 against 2. Testing
  // at first keeps the subtraction from wrapping.
  auto text = [&](std::size_t& at, std::string& out) {
    if (at >= payload.size() || payload.size() - at - 1 < payload[at]) return false;
    out.assign(payload.begin() + static_cast<std::ptrdiff_t>(at + 1),
               payload.begin() + static_cast<std::ptrdiff_t>(at + 1 + payload[at]));
    at += 1 + payload[at];
    return true;
  };
  std::size_t at = 0;
  std::string serial, identity;
  if (text(at, serial) && text(at, identity)) {
    keyboard.serial = serial;
    keyboard.identity = identity;
  }
}

std::optional<std::vector<KeyboardDescription>> ServiceBackend::ListKeyboards() {
  const bool wasConnected = client_.IsConnected();
  if (!Connected()) return std::nullopt;
  auto listed = client_.ListKeyboards();
  if (wasConnected && listed.kind == hc::ErrorKind::Closed) {
    client_.Close();
    if (!Connected()) return std::nullopt;
    listed = client_.ListKeyboards();
  }
  if (!Done(listed)) return std::nullopt;
  std::vector<KeyboardDescription> keyboards;
  std::map<std::uint32_t, KeyboardDescription> known;
  for (const hc::Keyboard& typed : listed.value) {
    const ModelData* model = FindModelDataByProduct(typed.productId);
    if (model == nullptr) continue;
    KeyboardDescription keyboard;
    if (auto found = known_.find(typed.deviceId); found != known_.end()) {
      keyboard = found->second;
    } else {
      Identify(typed, keyboard);
    }
    // Set for remembered keyboards too, so a cached entry supplies only what Identify found, and
    // the firmware text is as fresh as the list.
    keyboard.deviceId = typed.deviceId;
    keyboard.model = model;
    keyboard.productId = typed.productId;
    keyboard.firmware = hc::VersionText(typed.version);
    known[typed.deviceId] = keyboard;
    keyboards.push_back(std::move(keyboard));
  }
  // Only the keyboards listed now: a device id used again later is asked anew.
  known_ = std::move(known);
  return keyboards;
}

bool ServiceBackend::SetKeyColour(const KeyboardDescription& keyboard, std::uint8_t key,
                                  const Rgb& colour) {
  return Run([&] { return client_.SetKeyColour(KeyboardOf(keyboard), key, ColourOf(colour)); });
}

bool ServiceBackend::SetAllKeys(const KeyboardDescription& keyboard, const Rgb& colour) {
  return Run([&] { return client_.SetAllKeysColour(KeyboardOf(keyboard), ColourOf(colour)); });
}

bool ServiceBackend::SetEffect(const KeyboardDescription& keyboard, const EffectCommand& effect,
                               const Rgb& colour, std::uint8_t value) {
  return Run([&] {
    return client_.SetKeyEffect(KeyboardOf(keyboard), std::nullopt, effect.command,
                                ColourOf(colour), value);
  });
}

bool ServiceBackend::Commit(const KeyboardDescription& keyboard) {
  return Run([&] { return client_.Commit(KeyboardOf(keyboard)); });
}

KeyboardBackend::WatchEnd ServiceBackend::WatchList(const std::function<void()>& changed) {
  {
    // Held from the check through the connect, so an Interrupt comes either before the check,
    // which sees the flag, or after the connect, when there is a connection to break. Between the
    // two it could be lost and the watch would block on.
    std::lock_guard<std::mutex> lock(watchMutex_);
    if (interrupted_.load()) return WatchEnd::Interrupted;
    client_.Close();
    if (!client_.Connect(endpoint_)) return WatchEnd::Lost;
  }
  const std::uint8_t request[kHeaderSize] = {0, 0, 0, 0, Command, 0, kCommandWatchList};
  std::vector<std::uint8_t> record;
  hc::Connection& connection = client_.connection();
  // An interrupted read fails like a lost connection, so the flag decides which of the two is
  // reported.
  auto end = [&](WatchEnd how) {
    std::lock_guard<std::mutex> lock(watchMutex_);
    client_.Close();
    return interrupted_.load() ? WatchEnd::Interrupted : how;
  };
  if (!connection.Exchange(request, record, Options().replyTimeout)) return end(WatchEnd::Lost);
  auto reply = hc::ParseReply(record);
  if (!reply || reply->status != StatusResult) return end(WatchEnd::Unsupported);
  // Each record after the answer is the list after a change; what it says is
  // asked for again on the list's own connection, with paths and identities.
  changed();
  for (;;) {
    if (!connection.Receive(record, std::chrono::hours(24))) {
      // A day without a change is no error; the wait simply starts again.
      if (connection.Error().kind == hc::ErrorKind::Timeout) continue;
      return end(WatchEnd::Lost);
    }
    changed();
  }
}

bool ServiceBackend::Rescan() {
  const std::uint8_t request[kHeaderSize] = {0, 0, 0, 0, Command, 0, kCommandRescan};
  return Run([&] { return client_.Raw(request); });
}

// The flag is set before the connection is broken, so the woken WatchList finds it in end.
// WatchList does not hold the lock while it waits for records, but a connect in progress delays
// this call.
void ServiceBackend::Interrupt() {
  std::lock_guard<std::mutex> lock(watchMutex_);
  interrupted_.store(true);
  client_.connection().Interrupt();
}

}  // namespace halcy::openrgb
