/*
 * Turns typed keyboard operations into requests to the service and judges the replies. The typed
 * calls go through Ask, which sends, waits and parses but leaves the verdict on the status byte to
 * its caller; Raw exchanges bytes with the connection directly. The colour and effect calls check
 * the model's data first, pick an effect from it and end in DeviceCommand. A flash takes a file
 * that CheckFirmwareFile has read and kept open. Errors travel in the Result, and the connection
 * is shared by all calls, so a reply left unread would meet the next request.
 */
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

// For failures with no Result at hand to fill: `replied` stays false and `value` is default-made.
// Where a reply has already been noted in a result, Fail keeps that status byte and this would
// lose it.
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

// "a Basso", "an Alto".
std::string WithArticle(const std::string& title) {
  // An empty title takes "a " by way of the 'x'; title[0] decides otherwise, so "Alto" is looked
  // up as 'a' and gets "an ".
  const char first = title.empty() ? 'x' : static_cast<char>(std::tolower(title[0]));
  return (std::string("aeiou").find(first) != std::string::npos ? "an " : "a ") + title;
}

// The models of the build that can do something, as a sentence lists them.
std::string ModelsThat(bool ModelCapabilities::*can) {
  std::vector<std::string> titles;
  for (const ModelData* model : AllModelData()) {
    if (model->capabilities.*can) titles.push_back(model->title);
  }
  std::string text;
  for (std::size_t i = 0; i < titles.size(); ++i) {
    // The last title gets " and ", those between get a comma: three titles read "A, B and C", two
    // read "A and B", one stands alone.
    if (i != 0) text += i + 1 == titles.size() ? " and " : ", ";
    text += titles[i];
  }
  return text.empty() ? "no model of this build" : text;
}

// One decimal, rounded: 83.26 becomes "83.3".
std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

}  // namespace

// The buffer holds exactly "0x", eight digits and the terminating zero. Leading zeros are kept, so
// id 0x2a reads "0x0000002a".
std::string IdText(std::uint32_t id) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", id);
  return text;
}

// Answers from the model data built into the client. An ok outcome also promises that
// DataOf(keyboard.model) is not null, and the calls that dereference it straight afterwards lean
// on that.
Outcome Supports(const Keyboard& keyboard, Operation operation) {
  const std::string id = IdText(keyboard.deviceId);
  const ModelData* data = DataOf(keyboard.model);
  if (data == nullptr) {
    return Failure<Nothing>(ErrorKind::NotSupported, "keyboard " + id + " is of an unknown model");
  }
  const ModelCapabilities& can = data->capabilities;
  // Names the models that do have the capability, then what this keyboard is. If only the Alto had
  // the flag, a Basso would get "firmware updates are for Alto keyboards; 0x00000005 is a Basso".
  auto refuse = [&](const std::string& what, bool ModelCapabilities::*capability,
                    const std::string& hint = "") {
    return Failure<Nothing>(ErrorKind::NotSupported, what + " for " + ModelsThat(capability) +
                                                         " keyboards; " + id + " is " +
                                                         WithArticle(data->title) + hint);
  };
  switch (operation) {
    case Operation::KeyColour:
      if (can.keyColour) return {};
      return refuse("a key colour is", &ModelCapabilities::keyColour);
    case Operation::KeyEffect:
      if (can.effects) return {};
      return refuse("effects are", &ModelCapabilities::effects, " (use raw for its commands)");
    case Operation::AllKeysColour:
      if (can.allKeysColour) return {};
      return refuse("an all-keys colour is", &ModelCapabilities::allKeysColour);
    case Operation::Commit:
      if (can.commit) return {};
      return refuse("commit is", &ModelCapabilities::commit);
    case Operation::Flash:
      if (can.firmwareUpdate) return {};
      return refuse("firmware updates are", &ModelCapabilities::firmwareUpdate);
  }
  return {};
}

Result<FirmwareFile> CheckFirmwareFile(const std::string& path) {
  Result<FirmwareFile> result;
  // The service is handed the full path: its working directory is not ours.
  std::string why;
  // Resolved first and kept in the result, since the request needs it; an empty path is how
  // failure shows, with the reason in `why`.
  result.value.path = FirmwareRequestPath(path, why);
  if (result.value.path.empty()) return Fail(result, ErrorKind::BadFile, path + ": " + why);
  const std::string invalid = path + ": not a valid firmware file: ";
  std::string text;
  // The open file stays in the result, so the descriptor that was read here is the one Flash sends
  // later. ReadAll leaves it at its start, ready for the next reader.
  if (!result.value.file.Open(path, why) || !result.value.file.ReadAll(text, why)) {
    return Fail(result, ErrorKind::BadFile, invalid + why);
  }
  // Needed only while parsing: the image is dropped on return and just the record count is kept.
  // What goes to the service is the file itself.
  auto image = std::make_unique<FirmwareImage>();
  const HexReadResult check = ParseIntelHex(text, *image);
  if (!check.Good()) {
    std::string message = invalid + HexVerdictText(check.verdict);
    if (check.line != 0) message += " (line " + std::to_string(check.line) + ")";
    return Fail(result, ErrorKind::BadFile, message);
  }
  // Comes after the content check, so a file that is both invalid and too deep in the tree is
  // reported as BadFile. A path of exactly kMaxFirmwarePath bytes still passes.
  if (result.value.path.size() > kMaxFirmwarePath) {
    return Fail(result, ErrorKind::BadArgument,
                "the firmware file's full path is longer than " + std::to_string(kMaxFirmwarePath) +
                    " bytes: " + result.value.path);
  }
  result.value.dataRecords = check.dataRecords;
  return result;
}

// Copies the connection's own error kind and text into the outcome; no reply is involved, so
// `replied` stays false.
Outcome Client::Connect(const std::string& endpoint) {
  if (connection_.Connect(endpoint.empty() ? DefaultPipeEndpoint() : endpoint,
                          options_.connectTimeout)) {
    return {};
  }
  return Failure<Nothing>(connection_.Error().kind, connection_.Error().text);
}

// One request and its reply. False means `result` already holds the error and the caller returns
// it unchanged; true means only that a reply with a header came, whatever its status. The template
// can live in this file because it is private and its callers are here.
template <class T>
bool Client::Ask(const std::vector<std::uint8_t>& request, Result<T>& result, Reply& reply,
                 milliseconds timeout, const LocalFile* file, const Connection::Tick& tick) {
  std::vector<std::uint8_t> bytes;
  // With a file, the request and the file go out in the same call, so the service has the file
  // when it handles the request.
  const bool sent =
      file != nullptr ? connection_.SendWithFile(request, *file) : connection_.Send(request);
  // A failed send skips the wait. After a time-out the reply may still arrive on this connection,
  // where the next Receive would take it for its own; a caller that goes on must close and connect
  // again.
  if (!sent || !connection_.Receive(bytes, timeout, tick, options_.tickEvery)) {
    Fail(result, connection_.Error().kind, connection_.Error().text);
    return false;
  }
  auto parsed = ParseReply(bytes);
  if (!parsed) {
    Fail(result, ErrorKind::BadReply, "the service sent a reply shorter than a reply header");
    return false;
  }
  // The status is noted before anyone judges it, and Fail leaves it alone, so a refused operation
  // still shows its status byte.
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
  // ParseInfoList judges the reply; without a list the error is BadReply, and `value` stays empty.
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
  // Longer payloads are accepted: the first three bytes are the version, and the whole payload is
  // handed on in `bytes`.
  if (reply.status != StatusResult || reply.payload.size() < 3) {
    return Fail(result, ErrorKind::Refused,
                "unexpected reply to the version request: " + StatusName(reply.status));
  }
  // Must come before the move below, which takes the payload away.
  for (int i = 0; i < 3; ++i) result.value.version[i] = reply.payload[i];
  result.value.bytes = std::move(reply.payload);
  return result;
}

// Sent as a Query, unlike the other requests built here, which are Commands. A reply that
// ParseIdentify cannot use counts as Refused.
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

// Makes no capability check, so the keyboard's answer alone decides; callers wanting a refusal
// before anything is sent ask Supports first.
Outcome Client::DeviceCommand(const Keyboard& keyboard, std::uint8_t command,
                              std::span<const std::uint8_t> arguments) {
  Outcome result;
  Reply reply;
  if (!Ask(BuildRequest(keyboard.deviceId, Command, command, arguments), result, reply,
           options_.replyTimeout)) {
    return result;
  }
  // Some models answer with done or data, the others with ok.
  const ModelData* data = DataOf(keyboard.model);
  // A model without data is held to ok, like one whose data does not set answersDone. StatusDone
  // is therefore success for one model and a refusal for another.
  const bool ok = data != nullptr && data->answersDone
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

// Lays out the arguments as the effect's data says and checks nothing itself; the range of `param`
// is checked in SetKeyEffect, which a direct caller bypasses.
Outcome Client::Lighting(const Keyboard& keyboard, const EffectInfo& effect, std::uint8_t key,
                         const Colour& colour, std::uint8_t param) {
  return DeviceCommand(keyboard, effect.command, EffectArguments(effect, key, colour, param));
}

Outcome Client::SetKeyColour(const Keyboard& keyboard, std::uint8_t key, const Colour& colour) {
  if (Outcome supported = Supports(keyboard, Operation::KeyColour); !supported) return supported;
  // The dereference relies on the Supports call above having found the model's data. `false` asks
  // for the per-key variant, where SetAllKeysColour passes `true`.
  const EffectInfo* effect = FindEffect(*DataOf(keyboard.model), kColourEffect, false);
  // The capability flag and the effect table are separate data, so the flag being set does not
  // prove that an entry exists.
  if (effect == nullptr) {
    return Failure<Nothing>(ErrorKind::NotSupported, "the model's data names no key colour");
  }
  return Lighting(keyboard, *effect, key, colour);
}

Outcome Client::SetKeyEffect(const Keyboard& keyboard, std::optional<std::uint8_t> key,
                             std::uint8_t effect, const Colour& colour, std::uint8_t param) {
  const bool allKeys = !key;
  if (Outcome supported = Supports(keyboard, Operation::KeyEffect); !supported) return supported;
  const EffectInfo* info = FindEffectByCommand(*DataOf(keyboard.model), effect);
  // keyAt 0 marks an effect with no place for a key. The effect must match what was asked: with no
  // key given, one whose keyAt is 2 is turned down as "not an all-keys effect command", and a
  // keyAt of 0 is turned down when a key was given.
  if (info == nullptr || (info->keyAt == 0) != allKeys) {
    return Failure<Nothing>(ErrorKind::BadArgument,
                            "not a" + std::string(allKeys ? "n all-keys" : " per-key") +
                                " effect command of " + ModelName(keyboard.model) + ": " +
                                std::to_string(effect));
  }
  const EffectArgument& argument = info->argument;
  // Both bounds are allowed: with 1 to 5, a 5 passes and a 6 is refused before sending. An effect
  // without an argument skips the check, so a stray `param` is no error.
  if (argument.kind != ArgumentKind::None && (param < argument.min || param > argument.max)) {
    return Failure<Nothing>(ErrorKind::BadArgument,
                            std::string("the ") + info->name + " effect takes " +
                                std::to_string(argument.min) + " to " +
                                std::to_string(argument.max) + ", not " + std::to_string(param));
  }
  // The 0 is used only for an all-keys effect, whose layout has no key position, so it cannot be
  // mistaken for key 0.
  return Lighting(keyboard, *info, key.value_or(0), colour, param);
}

Outcome Client::SetAllKeysColour(const Keyboard& keyboard, const Colour& colour) {
  if (Outcome supported = Supports(keyboard, Operation::AllKeysColour); !supported) {
    return supported;
  }
  const EffectInfo* effect = FindEffect(*DataOf(keyboard.model), kColourEffect, true);
  if (effect == nullptr) {
    return Failure<Nothing>(ErrorKind::NotSupported, "the model's data names no all-keys colour");
  }
  // No key is meant; the 0 merely fills the parameter.
  return Lighting(keyboard, *effect, 0, colour);
}

// Sends the command without arguments; DeviceCommand judges the answer by the model's own rule.
Outcome Client::Commit(const Keyboard& keyboard) {
  if (Outcome supported = Supports(keyboard, Operation::Commit); !supported) return supported;
  return DeviceCommand(keyboard, kCommandCommit, {});
}

// Has no Supports check and looks for ok whatever the model's answersDone says, so it does not go
// through DeviceCommand.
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

Result<std::vector<KeyLight>> Client::ShownLighting(const Keyboard& keyboard) {
  Result<std::vector<KeyLight>> result;
  Reply reply;
  if (!Ask(BuildRequest(keyboard.deviceId, Command, kCommandShowLighting, {}), result, reply,
           options_.replyTimeout)) {
    return result;
  }
  // The payload must be a whole number of entries, which keeps the loop below within it. An empty
  // payload passes and gives an empty list: a known keyboard with no key coloured yet.
  if (reply.status != StatusData || reply.payload.size() % kShownKeySize != 0) {
    return Fail(result, ErrorKind::Refused,
                "the service shows no lighting for keyboard " + IdText(keyboard.deviceId) + ": " +
                    StatusName(reply.status));
  }
  // An entry is the key's code followed by its three colour bytes. With entries of 4 bytes, a
  // payload of 8 gives keys at offsets 0 and 4.
  for (std::size_t at = 0; at < reply.payload.size(); at += kShownKeySize) {
    const std::uint8_t* p = reply.payload.data() + at;
    result.value.push_back({p[0], {p[1], p[2], p[3]}});
  }
  return result;
}

Result<FlashResult> Client::Flash(const Keyboard& keyboard, const FirmwareFile& file,
                                  const Connection::Tick& tick) {
  Result<FlashResult> result;
  // The outcome is a Result<Nothing>, so its kind and text are carried over into this result type.
  if (Outcome supported = Supports(keyboard, Operation::Flash); !supported) {
    return Fail(result, supported.kind, supported.error);
  }
  // A steady clock, so that setting the system time during a long update does not distort the
  // duration. It covers sending the file as well as the wait.
  const auto start = std::chrono::steady_clock::now();
  Reply reply;
  // An exception from `tick` passes straight through here: no result is returned and the reply is
  // still due, which is why the connection must then be closed.
  const bool answered = Ask(FirmwareRequest(keyboard.deviceId, file.path), result, reply,
                            options_.flashTimeout, &file.file, tick);
  // Set before looking at the answer, so a time-out also tells how long was waited.
  result.value.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!answered) return result;
  const std::string id = IdText(keyboard.deviceId);
  // Anything but a result status with exactly one byte means the update gave no result, and
  // `finished` stays false.
  if (reply.status != StatusResult || reply.payload.size() != 1) {
    return Fail(result, ErrorKind::Refused,
                "keyboard " + id + " refused the update: " + StatusName(reply.status));
  }
  // Filled before the byte is judged, so the caller can read it after a failed update too.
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

// The file is checked before the model, so a bad file is reported even for a keyboard that cannot
// be updated. `file` stays open until the other overload returns.
Result<FlashResult> Client::Flash(const Keyboard& keyboard, const std::string& path,
                                  const Connection::Tick& tick) {
  Result<FirmwareFile> file = CheckFirmwareFile(path);
  if (!file) return Failure<FlashResult>(file.kind, file.error);
  return Flash(keyboard, file.value, tick);
}

Result<RawReply> Client::Raw(std::span<const std::uint8_t> request) {
  Result<RawReply> result;
  // Only the length is checked; the bytes go out as given, and both 1 and kMessageAreaSize are
  // allowed.
  if (request.empty() || request.size() > kMessageAreaSize) {
    return Fail(result, ErrorKind::BadArgument,
                "a request is 1 to " + std::to_string(kMessageAreaSize) + " bytes");
  }
  if (!connection_.Exchange(request, result.value.bytes, options_.replyTimeout)) {
    return Fail(result, connection_.Error().kind, connection_.Error().text);
  }
  // A reply too short for a header is no error here, unlike in Ask: the result is ok, `bytes`
  // holds what came, `reply` is empty and `replied` stays false.
  result.value.reply = ParseReply(result.value.bytes);
  if (result.value.reply) {
    result.replied = true;
    result.status = result.value.reply->status;
  }
  return result;
}

}  // namespace halcy::client
