#include "halcy/client.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "firmware/intel_hex.h"
#include "wire/wire_format.h"

namespace halcy::client {
namespace {

using std::chrono::milliseconds;

template <class T>
Result<T> Failure(ErrorKind kind, std::string text) {
  Result<T> result;
  result.kind = kind;
  result.error = std::move(text);
  return result;
}

// Moves the result out, so that one holding an open file can be returned.
template <class T>
Result<T>&& Fail(Result<T>& result, ErrorKind kind, std::string text) {
  result.kind = kind;
  result.error = std::move(text);
  return std::move(result);
}

std::string Article(Model model) { return model == Model::Alto ? "an " : "a "; }

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

}  // namespace

std::string IdText(std::uint32_t id) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", id);
  return text;
}

Outcome Supports(const Keyboard& keyboard, Operation operation) {
  const Model model = keyboard.model;
  const std::string id = IdText(keyboard.deviceId);
  const bool lit = model == Model::Basso || model == Model::Corvo;
  switch (operation) {
    case Operation::KeyColour:
      if (model != Model::Unknown) return {};
      return Failure<Nothing>(ErrorKind::NotSupported,
                              "keyboard " + id + " is of an unknown model");
    case Operation::KeyEffect:
      if (lit) return {};
      return Failure<Nothing>(ErrorKind::NotSupported,
                              "effects are for Basso and Corvo keyboards; " + id + " is an " +
                                  ModelName(model) + " (use raw for its commands)");
    case Operation::AllKeysColour:
      if (lit) return {};
      return Failure<Nothing>(ErrorKind::NotSupported,
                              "an all-keys colour is for Basso and Corvo keyboards; " + id +
                                  " is an " + ModelName(model));
    case Operation::Commit:
      if (model == Model::Basso) return {};
      return Failure<Nothing>(
          ErrorKind::NotSupported,
          "commit is for Basso keyboards; " + id + " is " + Article(model) + ModelName(model));
    case Operation::Flash:
      if (model == Model::Alto) return {};
      return Failure<Nothing>(ErrorKind::NotSupported, "firmware updates are for Alto keyboards; " +
                                                           id + " is a " + ModelName(model));
  }
  return {};
}

Result<FirmwareFile> CheckFirmwareFile(const std::string& path) {
  Result<FirmwareFile> result;
  // The service is handed the full path: its working directory is not ours.
  std::string why;
  result.value.path = FirmwareRequestPath(path, why);
  if (result.value.path.empty()) return Fail(result, ErrorKind::BadFile, path + ": " + why);
  const std::string invalid = path + ": not a valid firmware file: ";
  std::string text;
  if (!result.value.file.Open(path, why) || !result.value.file.ReadAll(text, why)) {
    return Fail(result, ErrorKind::BadFile, invalid + why);
  }
  auto image = std::make_unique<FirmwareImage>();
  const HexReadResult check = ParseIntelHex(text, *image);
  if (!check.Good()) {
    std::string message = invalid + HexVerdictText(check.verdict);
    if (check.line != 0) message += " (line " + std::to_string(check.line) + ")";
    return Fail(result, ErrorKind::BadFile, message);
  }
  if (result.value.path.size() > kMaxFirmwarePath) {
    return Fail(result, ErrorKind::BadArgument,
                "the firmware file's full path is longer than " + std::to_string(kMaxFirmwarePath) +
                    " bytes: " + result.value.path);
  }
  result.value.dataRecords = check.dataRecords;
  return result;
}

Outcome Client::Connect(const std::string& endpoint) {
  if (connection_.Connect(endpoint.empty() ? DefaultPipeEndpoint() : endpoint,
                          options_.connectTimeout)) {
    return {};
  }
  return Failure<Nothing>(connection_.Error().kind, connection_.Error().text);
}

template <class T>
bool Client::Ask(const std::vector<std::uint8_t>& request, Result<T>& result, Reply& reply,
                 milliseconds timeout, const LocalFile* file, const Connection::Tick& tick) {
  std::vector<std::uint8_t> bytes;
  const bool sent =
      file != nullptr ? connection_.SendWithFile(request, *file) : connection_.Send(request);
  if (!sent || !connection_.Receive(bytes, timeout, tick)) {
    Fail(result, connection_.Error().kind, connection_.Error().text);
    return false;
  }
  auto parsed = ParseReply(bytes);
  if (!parsed) {
    Fail(result, ErrorKind::BadReply, "the service sent a reply shorter than a reply header");
    return false;
  }
  reply = std::move(*parsed);
  result.replied = true;
  result.status = reply.status;
  return true;
}

Result<std::vector<Keyboard>> Client::ListKeyboards() {
  Result<std::vector<Keyboard>> result;
  Reply reply;
  if (!Ask(BuildRequest(0, Command, kCommandDeviceInfoList), result, reply,
           options_.replyTimeout)) {
    return result;
  }
  auto keyboards = ParseInfoList(reply);
  if (!keyboards) {
    return Fail(
        result, ErrorKind::BadReply,
        "the service sent a keyboard list that makes no sense (" + StatusName(reply.status) + ")");
  }
  result.value = std::move(*keyboards);
  return result;
}

Result<ServiceVersion> Client::Version() {
  Result<ServiceVersion> result;
  Reply reply;
  if (!Ask(BuildRequest(0, Command, kCommandServiceVersion), result, reply,
           options_.replyTimeout)) {
    return result;
  }
  if (reply.status != StatusResult || reply.payload.size() < 3) {
    return Fail(result, ErrorKind::Refused,
                "unexpected reply to the version request: " + StatusName(reply.status));
  }
  for (int i = 0; i < 3; ++i) result.value.version[i] = reply.payload[i];
  result.value.bytes = std::move(reply.payload);
  return result;
}

Result<IdentifyInfo> Client::Identify(const Keyboard& keyboard) {
  Result<IdentifyInfo> result;
  Reply reply;
  if (!Ask(BuildRequest(keyboard.deviceId, Query, kCommandIdentify), result, reply,
           options_.replyTimeout)) {
    return result;
  }
  auto info = ParseIdentify(reply);
  if (!info) {
    return Fail(result, ErrorKind::Refused,
                "keyboard " + IdText(keyboard.deviceId) +
                    " did not identify itself: " + StatusName(reply.status));
  }
  result.value = std::move(*info);
  return result;
}

Outcome Client::DeviceCommand(const Keyboard& keyboard, std::uint8_t command,
                              std::span<const std::uint8_t> arguments) {
  Outcome result;
  Reply reply;
  if (!Ask(BuildRequest(keyboard.deviceId, Command, command, arguments), result, reply,
           options_.replyTimeout)) {
    return result;
  }
  // The Alto answers its lighting records with done or data, the others with ok.
  const bool ok = keyboard.model == Model::Alto
                      ? reply.status == StatusDone || reply.status == StatusData
                      : reply.status == StatusOk;
  if (!ok) {
    return Fail(result, ErrorKind::Refused,
                "keyboard " + IdText(keyboard.deviceId) + " (" + ModelName(keyboard.model) +
                    ") refused command " + std::to_string(command) + ": " +
                    StatusName(reply.status));
  }
  return result;
}

Outcome Client::SetKeyColour(const Keyboard& keyboard, std::uint8_t key, const Colour& colour) {
  if (Outcome supported = Supports(keyboard, Operation::KeyColour); !supported) return supported;
  if (keyboard.model == Model::Alto) {
    return DeviceCommand(keyboard, kCommandAltoLighting, AltoKeyRecord(key, colour));
  }
  const std::uint8_t arguments[] = {key, colour.r, colour.g, colour.b};
  return DeviceCommand(keyboard, kCommandKeyColor, arguments);
}

Outcome Client::SetKeyEffect(const Keyboard& keyboard, std::optional<std::uint8_t> key,
                             std::uint8_t effect, const Colour& colour, std::uint8_t param) {
  const bool allKeys = !key;
  if (allKeys ? !IsAllKeysEffect(effect) : !IsKeyEffect(effect)) {
    return Failure<Nothing>(ErrorKind::BadArgument,
                            "not a" + std::string(allKeys ? "n all-keys" : " per-key") +
                                " effect command: " + std::to_string(effect));
  }
  if (Outcome supported = Supports(keyboard, Operation::KeyEffect); !supported) return supported;
  return DeviceCommand(keyboard, effect,
                       EffectArguments(effect, allKeys, key.value_or(0), colour, param));
}

Outcome Client::SetAllKeysColour(const Keyboard& keyboard, const Colour& colour) {
  if (Outcome supported = Supports(keyboard, Operation::AllKeysColour); !supported) {
    return supported;
  }
  const std::uint8_t arguments[] = {colour.r, colour.g, colour.b};
  return DeviceCommand(keyboard, kCommandAllKeysColor, arguments);
}

Outcome Client::Commit(const Keyboard& keyboard) {
  if (Outcome supported = Supports(keyboard, Operation::Commit); !supported) return supported;
  return DeviceCommand(keyboard, kCommandCommit, {});
}

Outcome Client::Forget(const Keyboard& keyboard) {
  Outcome result;
  Reply reply;
  if (!Ask(BuildRequest(keyboard.deviceId, Command, kCommandForgetLighting, {}), result, reply,
           options_.replyTimeout)) {
    return result;
  }
  if (reply.status != StatusOk) {
    return Fail(result, ErrorKind::Refused,
                "the service knows no keyboard " + IdText(keyboard.deviceId) + ": " +
                    StatusName(reply.status));
  }
  return result;
}

Result<FlashResult> Client::Flash(const Keyboard& keyboard, const FirmwareFile& file,
                                  const Connection::Tick& tick) {
  Result<FlashResult> result;
  if (Outcome supported = Supports(keyboard, Operation::Flash); !supported) {
    return Fail(result, supported.kind, supported.error);
  }
  const auto start = std::chrono::steady_clock::now();
  Reply reply;
  const bool answered = Ask(FirmwareRequest(keyboard.deviceId, file.path), result, reply,
                            options_.flashTimeout, &file.file, tick);
  result.value.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!answered) return result;
  const std::string id = IdText(keyboard.deviceId);
  if (reply.status != StatusResult || reply.payload.size() != 1) {
    return Fail(result, ErrorKind::Refused,
                "keyboard " + id + " refused the update: " + StatusName(reply.status));
  }
  result.value.finished = true;
  result.value.result = reply.payload[0];
  if (result.value.result != FirmwareFlashed) {
    return Fail(result, ErrorKind::Refused,
                "firmware update of " + id + " failed after " + Seconds(result.value.seconds) +
                    " s: " + FirmwareResultText(result.value.result) + " (result " +
                    std::to_string(result.value.result) + ")");
  }
  return result;
}

Result<FlashResult> Client::Flash(const Keyboard& keyboard, const std::string& path,
                                  const Connection::Tick& tick) {
  Result<FirmwareFile> file = CheckFirmwareFile(path);
  if (!file) return Failure<FlashResult>(file.kind, file.error);
  return Flash(keyboard, file.value, tick);
}

Result<RawReply> Client::Raw(std::span<const std::uint8_t> request) {
  Result<RawReply> result;
  if (request.empty() || request.size() > kMessageAreaSize) {
    return Fail(result, ErrorKind::BadArgument,
                "a request is 1 to " + std::to_string(kMessageAreaSize) + " bytes");
  }
  if (!connection_.Exchange(request, result.value.bytes, options_.replyTimeout)) {
    return Fail(result, connection_.Error().kind, connection_.Error().text);
  }
  result.value.reply = ParseReply(result.value.bytes);
  if (result.value.reply) {
    result.replied = true;
    result.status = result.value.reply->status;
  }
  return result;
}

}  // namespace halcy::client
