#include "service_backend.h"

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

std::optional<KeyboardModel> ModelOf(hc::Model model) {
  switch (model) {
    case hc::Model::Alto:
      return KeyboardModel::Alto;
    case hc::Model::Basso:
      return KeyboardModel::Basso;
    case hc::Model::Corvo:
      return KeyboardModel::Corvo;
    default:
      return std::nullopt;
  }
}

hc::Keyboard KeyboardOf(const KeyboardDescription& keyboard) {
  hc::Keyboard typed;
  typed.deviceId = keyboard.deviceId;
  typed.productId = keyboard.productId;
  switch (keyboard.model) {
    case KeyboardModel::Alto:
      typed.model = hc::Model::Alto;
      break;
    case KeyboardModel::Basso:
      typed.model = hc::Model::Basso;
      break;
    case KeyboardModel::Corvo:
      typed.model = hc::Model::Corvo;
      break;
  }
  return typed;
}

hc::Colour ColourOf(const Rgb& colour) { return {colour.r, colour.g, colour.b}; }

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
  if (TransportFailed(result.kind)) client_.Close();
  return result.ok();
}

std::optional<std::vector<KeyboardDescription>> ServiceBackend::ListKeyboards() {
  if (!Connected()) return std::nullopt;
  auto listed = client_.ListKeyboards();
  if (!Done(listed)) return std::nullopt;
  std::vector<KeyboardDescription> keyboards;
  std::map<std::uint32_t, std::string> paths;
  for (const hc::Keyboard& typed : listed.value) {
    auto model = ModelOf(typed.model);
    if (!model) continue;
    KeyboardDescription keyboard;
    keyboard.deviceId = typed.deviceId;
    keyboard.model = *model;
    keyboard.productId = typed.productId;
    keyboard.firmware = hc::VersionText(typed.version);
    auto known = paths_.find(typed.deviceId);
    if (known != paths_.end()) {
      keyboard.path = known->second;
    } else if (auto identity = client_.Identify(typed); Done(identity)) {
      keyboard.path = identity.value.path;
    }
    paths[typed.deviceId] = keyboard.path;
    keyboards.push_back(std::move(keyboard));
  }
  // Only the keyboards listed now: a device id used again later is asked anew.
  paths_ = std::move(paths);
  return keyboards;
}

bool ServiceBackend::SetKeyColour(const KeyboardDescription& keyboard, std::uint8_t key,
                                  const Rgb& colour) {
  return Connected() && Done(client_.SetKeyColour(KeyboardOf(keyboard), key, ColourOf(colour)));
}

bool ServiceBackend::SetAllKeys(const KeyboardDescription& keyboard, const Rgb& colour) {
  return Connected() && Done(client_.SetAllKeysColour(KeyboardOf(keyboard), ColourOf(colour)));
}

bool ServiceBackend::SetEffect(const KeyboardDescription& keyboard, const EffectCommand& effect,
                               const Rgb& colour) {
  return Connected() && Done(client_.SetKeyEffect(KeyboardOf(keyboard), std::nullopt,
                                                  effect.command, ColourOf(colour)));
}

bool ServiceBackend::Commit(const KeyboardDescription& keyboard) {
  return Connected() && Done(client_.Commit(KeyboardOf(keyboard)));
}

}  // namespace halcy::openrgb
