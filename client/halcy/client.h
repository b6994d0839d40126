#pragma once
// The typed client API: what desktop applications and our own tools use to
// talk to the service. Every operation returns a value (Result) with the
// reply's status byte and a readable error; nothing throws across it.
// A Client is one connection; not thread-safe, one operation at a time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "halcy_client.h"
#include "halcy_protocol.h"

namespace halcy::client {

// The outcome of one operation. `value` is filled whenever a reply gave it,
// also when the operation was refused (a firmware result byte, say).
template <class T>
struct Result {
  ErrorKind kind = ErrorKind::None;
  bool replied = false;     // a reply with a header came
  std::uint8_t status = 0;  // its status byte
  std::string error;        // empty when ok
  T value{};

  bool ok() const { return kind == ErrorKind::None; }
  explicit operator bool() const { return ok(); }
};
struct Nothing {};
using Outcome = Result<Nothing>;

using Keyboard = KeyboardInfo;

struct ServiceVersion {
  std::uint8_t version[3] = {0, 0, 0};
  std::vector<std::uint8_t> bytes;  // the reply's payload as sent
};

// One key's colour as the service remembers telling the keyboard.
struct KeyLight {
  std::uint8_t code = 0;  // the key's own code in the model's layout
  Colour colour;
};

struct RawReply {
  std::vector<std::uint8_t> bytes;  // as received
  std::optional<Reply> reply;       // null when shorter than a reply header
};

// A firmware file that passed the local check, kept open: the file the
// service is given is the file that was checked.
struct FirmwareFile {
  std::string path;  // the full path, as the request carries it
  std::size_t dataRecords = 0;
  LocalFile file;
};

struct FlashResult {
  bool finished = false;    // the service answered with a result byte
  std::uint8_t result = 0;  // that byte (FirmwareResult)
  double seconds = 0;       // from the request to the reply
};

// What a model can do; Supports() says so without asking the service.
enum class Operation { KeyColour, KeyEffect, AllKeysColour, Commit, Flash };
// NotSupported, with the reason, when the keyboard's model lacks `operation`.
Outcome Supports(const Keyboard& keyboard, Operation operation);

// Reads and checks a firmware file here, with this user's rights, before
// anything is sent: BadFile when it cannot be read or is not valid Intel HEX,
// BadArgument when its full path does not fit the request.
Result<FirmwareFile> CheckFirmwareFile(const std::string& path);

struct ClientOptions {
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(5);
  std::chrono::milliseconds replyTimeout = std::chrono::seconds(10);
  // An update is a pause and some 1150 exchanges; leave it plenty.
  std::chrono::milliseconds flashTimeout = std::chrono::seconds(600);
  // How often a flash's `tick` is called while it waits.
  std::chrono::milliseconds tickEvery = std::chrono::seconds(1);
};

class Client {
 public:
  explicit Client(ClientOptions options = {}) : options_(options) {}

  // `endpoint` empty: DefaultPipeEndpoint(). NotRunning, AccessDenied,
  // Timeout (the service is busy with other clients) or Io on failure.
  Outcome Connect(const std::string& endpoint = {});
  bool IsConnected() const { return connection_.IsOpen(); }
  void Close() { connection_.Close(); }
  // Changed options apply from the next operation on.
  ClientOptions& options() { return options_; }

  Result<std::vector<Keyboard>> ListKeyboards();
  Result<ServiceVersion> Version();
  Result<IdentifyInfo> Identify(const Keyboard& keyboard);
  // `key` is a code of the model's layout; some models show it only after
  // Commit (EffectInfo::shownAfterCommit).
  Outcome SetKeyColour(const Keyboard& keyboard, std::uint8_t key, const Colour& colour);
  // `key` empty: every key (an all-keys effect). BadArgument for an effect
  // that is not one of the kind asked for.
  Outcome SetKeyEffect(const Keyboard& keyboard, std::optional<std::uint8_t> key,
                       std::uint8_t effect, const Colour& colour, std::uint8_t param = 0);
  Outcome SetAllKeysColour(const Keyboard& keyboard, const Colour& colour);
  Outcome Commit(const Keyboard& keyboard);
  // Clears the lighting the service remembers for the keyboard, so that a
  // re-plug or a restart leaves it as the keyboard itself starts; any model.
  Outcome Forget(const Keyboard& keyboard);
  // The colour of each key the service remembers telling the keyboard, in
  // layout order; keys it never coloured are left out. Nothing is sent to the
  // keyboard. Refused for a keyboard the service does not know.
  Result<std::vector<KeyLight>> ShownLighting(const Keyboard& keyboard);
  // Writes a checked firmware file to an Alto. `tick` is called about every
  // options().tickEvery while the update runs; it may throw to stop waiting,
  // and the connection must then be closed. Refused, with the result byte in
  // `value`, when the update failed.
  Result<FlashResult> Flash(const Keyboard& keyboard, const FirmwareFile& file,
                            const Connection::Tick& tick = {});
  // CheckFirmwareFile, then Flash.
  Result<FlashResult> Flash(const Keyboard& keyboard, const std::string& path,
                            const Connection::Tick& tick = {});
  // 1 to kMessageAreaSize bytes as one request; Timeout when the service
  // sends no reply (as it does to a request it does not answer).
  Result<RawReply> Raw(std::span<const std::uint8_t> request);
  // One lighting command of the keyboard's model data (a key's or all keys'),
  // its request laid out as the data says.
  Outcome Lighting(const Keyboard& keyboard, const EffectInfo& effect, std::uint8_t key,
                   const Colour& colour, std::uint8_t param = 0);
  // Any command of a keyboard, judged as the typed calls judge theirs: by
  // done or data for a model whose data says so, by ok otherwise; Refused
  // otherwise.
  Outcome DeviceCommand(const Keyboard& keyboard, std::uint8_t command,
                        std::span<const std::uint8_t> arguments);

  // The transport, for what the typed calls do not cover.
  Connection& connection() { return connection_; }

 private:
  template <class T>
  bool Ask(const std::vector<std::uint8_t>& request, Result<T>& result, Reply& reply,
           std::chrono::milliseconds timeout, const LocalFile* file = nullptr,
           const Connection::Tick& tick = {});

  ClientOptions options_;
  Connection connection_;
};

// "0xfffffe00", as ids are shown.
std::string IdText(std::uint32_t id);

}  // namespace halcy::client
