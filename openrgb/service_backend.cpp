#include "service_backend.h"

#include <memory>

#include "halcy_client.h"
#include "halcy_protocol.h"

namespace halcy::openrgb {
namespace {

namespace client = halcy::client;

constexpr std::chrono::milliseconds kConnectTimeout{1000};
// After a failed connect, requests fail at once for this long instead of
// each trying again: a frame of a hundred keys must not wait a hundred times.
constexpr std::chrono::milliseconds kReconnectAfter{500};
// A Basso commit uploads five tables; leave it time on a slow keyboard.
constexpr std::chrono::milliseconds kReplyTimeout{5000};

std::optional<KeyboardModel> ModelOf(client::Model model) {
  switch (model) {
    case client::Model::Alto:
      return KeyboardModel::Alto;
    case client::Model::Basso:
      return KeyboardModel::Basso;
    case client::Model::Corvo:
      return KeyboardModel::Corvo;
    default:
      return std::nullopt;
  }
}

// The Alto's per-key lighting record (command 40) from byte 7: selector 0
// (the key's own bank), a byte the service sets, the key index, then the
// colour as 16-bit values, once for each of the record's two colour slots.
Bytes AltoKeyRecord(std::uint8_t keyIndex, const Rgb& colour) {
  Bytes record(22, 0);
  record[1] = 1;
  record[2] = keyIndex;
  const std::size_t offsets[6] = {11, 13, 17, 21, 23, 27};
  const std::uint8_t values[6] = {colour.r, colour.g, colour.b, colour.r, colour.g, colour.b};
  for (int i = 0; i < 6; ++i) record[offsets[i] - 7] = values[i];
  return record;
}

}  // namespace

ServiceBackend::Exchange ServiceBackend::OverSocket(const std::string& endpoint) {
  struct State {
    client::Connection connection;
    std::chrono::steady_clock::time_point retryAt{};
  };
  auto state = std::make_shared<State>();
  return [state, endpoint](std::span<const std::uint8_t> request) -> std::optional<Bytes> {
    client::Connection* connection = &state->connection;
    if (!connection->IsOpen()) {
      const auto now = std::chrono::steady_clock::now();
      if (now < state->retryAt) return std::nullopt;
      if (!connection->Connect(endpoint, kConnectTimeout)) {
        state->retryAt = now + kReconnectAfter;
        return std::nullopt;
      }
    }
    Bytes reply;
    if (!connection->Exchange(request, reply, kReplyTimeout)) {
      // A late reply would answer the next request: start afresh.
      connection->Close();
      return std::nullopt;
    }
    return reply;
  };
}

std::optional<std::vector<KeyboardDescription>> ServiceBackend::ListKeyboards() {
  auto bytes = exchange_(client::BuildRequest(0, client::kKindCommand, client::kCommandInfoList));
  if (!bytes) return std::nullopt;
  auto reply = client::ParseReply(*bytes);
  if (!reply) return std::nullopt;
  auto listed = client::ParseInfoList(*reply);
  if (!listed) return std::nullopt;
  std::vector<KeyboardDescription> keyboards;
  std::map<std::uint32_t, std::string> paths;
  for (const client::KeyboardInfo& info : *listed) {
    auto model = ModelOf(info.model);
    if (!model) continue;
    KeyboardDescription keyboard;
    keyboard.deviceId = info.deviceId;
    keyboard.model = *model;
    keyboard.productId = info.productId;
    keyboard.firmware = client::VersionText(info.version);
    auto known = paths_.find(info.deviceId);
    if (known != paths_.end()) {
      keyboard.path = known->second;
    } else if (auto identified = exchange_(client::BuildRequest(info.deviceId, client::kKindQuery,
                                                                client::kCommandIdentify))) {
      if (auto identifyReply = client::ParseReply(*identified)) {
        if (auto identity = client::ParseIdentify(*identifyReply)) keyboard.path = identity->path;
      }
    }
    paths[info.deviceId] = keyboard.path;
    keyboards.push_back(std::move(keyboard));
  }
  // Only the keyboards listed now: a device id used again later is asked anew.
  paths_ = std::move(paths);
  return keyboards;
}

bool ServiceBackend::Command(const KeyboardDescription& keyboard, std::uint8_t command,
                             std::span<const std::uint8_t> arguments) {
  auto bytes =
      exchange_(client::BuildRequest(keyboard.deviceId, client::kKindCommand, command, arguments));
  if (!bytes) return false;
  auto reply = client::ParseReply(*bytes);
  if (!reply) return false;
  if (keyboard.model == KeyboardModel::Alto) {
    return reply->status == client::kStatusDone || reply->status == client::kStatusData;
  }
  return reply->status == client::kStatusOk;
}

bool ServiceBackend::SetKeyColour(const KeyboardDescription& keyboard, std::uint8_t key,
                                  const Rgb& colour) {
  if (keyboard.model == KeyboardModel::Alto) {
    return Command(keyboard, client::kCommandAltoLighting, AltoKeyRecord(key, colour));
  }
  const std::uint8_t arguments[] = {key, colour.r, colour.g, colour.b};
  return Command(keyboard, client::kCommandKeyColor, arguments);
}

bool ServiceBackend::SetAllKeys(const KeyboardDescription& keyboard, const Rgb& colour) {
  const std::uint8_t arguments[] = {colour.r, colour.g, colour.b};
  return Command(keyboard, client::kCommandAllKeysColor, arguments);
}

bool ServiceBackend::SetEffect(const KeyboardDescription& keyboard, const EffectCommand& effect,
                               const Rgb& colour) {
  const std::uint8_t arguments[] = {colour.r, colour.g, colour.b};
  return Command(keyboard, effect.command, arguments);
}

bool ServiceBackend::Commit(const KeyboardDescription& keyboard) {
  return Command(keyboard, client::kCommandCommit, {});
}

}  // namespace halcy::openrgb
