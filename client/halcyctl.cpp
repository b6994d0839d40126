#include "halcyctl.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>

#include "firmware/intel_hex.h"
#include "halcy_client.h"
#include "halcy_protocol.h"
#include "wire/wire_format.h"

namespace halcy::client {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kDefaultTimeout = seconds(10);
// An update is a pause and some 1150 exchanges; leave it plenty.
constexpr milliseconds kFirmwareTimeout = seconds(600);
constexpr std::size_t kMaxFirmwarePath = 255;

// Per-key effect commands shared by the Corvo and the Basso, and those of
// them that carry no colour.
const std::set<int> kKeyEffects = {3, 5, 7, 9, 10, 11, 64, 129, 131, 133, 135, 137, 138, 139, 192};
const std::set<int> kKeyEffectsWithoutColour = {7, 64, 135, 192};
// All-keys effect commands; 8 and 12 carry no colour.
const std::set<int> kAllKeysEffects = {2, 4, 6, 8, 12};
const std::set<int> kAllKeysEffectsWithoutColour = {8, 12};
constexpr std::uint8_t kCommandWithParamAtByte8 = 135;

std::string Hex32(std::uint32_t value) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

std::string Hex16(std::uint16_t value) {
  char text[7];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

std::string JsonString(const std::string& text) {
  std::string quoted = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      default:
        if (c < 0x20) {
          char escape[7];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          quoted += escape;
        } else {
          quoted += static_cast<char>(c);
        }
    }
  }
  return quoted + "\"";
}

std::string LowerModelName(Model model) {
  std::string name = ModelName(model);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

std::optional<unsigned long> ParseNumber(const std::string& text, unsigned long max) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0' || value > max) return std::nullopt;
  return value;
}

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0;
};

// RRGGBB (a leading # allowed) or R,G,B.
std::optional<Colour> ParseColour(const std::string& text) {
  if (text.find(',') != std::string::npos) {
    std::vector<std::uint8_t> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, ',')) {
      auto value = ParseNumber(part, 255);
      if (!value) return std::nullopt;
      parts.push_back(static_cast<std::uint8_t>(*value));
    }
    if (parts.size() != 3) return std::nullopt;
    return Colour{parts[0], parts[1], parts[2]};
  }
  std::string digits = !text.empty() && text[0] == '#' ? text.substr(1) : text;
  if (digits.size() != 6) return std::nullopt;
  auto bytes = ParseHexBytes(digits);
  if (!bytes || bytes->size() != 3) return std::nullopt;
  return Colour{(*bytes)[0], (*bytes)[1], (*bytes)[2]};
}

const char* FirmwareResultText(std::uint8_t result) {
  switch (result) {
    case FirmwareFlashed:
      return "flashed";
    case FirmwareCannotOpen:
      return "the service cannot open the file (it must be readable by the service's account)";
    case FirmwareBadPath:
      return "the service could not read the path from the request";
    case FirmwareBadFile:
      return "the service judged the file not a valid firmware file; nothing was sent";
    case FirmwareHeaderRefused:
      return "the keyboard did not accept the update";
    case FirmwareBlockRefused:
      return "the keyboard refused a block; the update stopped part-way";
    case FirmwareKeyboardGone:
      return "the keyboard went away during the update";
    case FirmwareStopping:
      return "the service stopped during the update";
    case FirmwareNoMemory:
      return "the service ran out of memory";
    default:
      return "the update failed";
  }
}

// The Alto's per-key lighting record (command 40) from byte 7: selector,
// a byte the service sets, the key index, then the colour as 16-bit values,
// once for each of the record's two colour slots.
std::vector<std::uint8_t> AltoKeyRecord(std::uint8_t keyIndex, const Colour& colour) {
  std::vector<std::uint8_t> record(22, 0);
  record[0] = 0;  // selector 0: the key's own bank
  record[1] = 1;
  record[2] = keyIndex;
  const std::size_t offsets[6] = {11, 13, 17, 21, 23, 27};
  const std::uint8_t values[6] = {colour.r, colour.g, colour.b, colour.r, colour.g, colour.b};
  for (int i = 0; i < 6; ++i) record[offsets[i] - 7] = values[i];
  return record;
}

class Halcyctl {
 public:
  Halcyctl(std::ostream& out, std::ostream& err, const HalcyctlOptions& options)
      : out_(out), err_(err), options_(options), endpoint_(options.endpoint) {}

  int Run(const std::vector<std::string>& args);

 private:
  int Usage(const std::string& problem);
  int Unreachable();
  int NoReply();
  int Refused(const std::string& what);
  bool Connect();
  // One request, one reply; false (with the message written) when none came.
  std::optional<Reply> Ask(const std::vector<std::uint8_t>& request,
                           std::optional<milliseconds> timeout = std::nullopt,
                           const Connection::Tick& tick = {});
  std::optional<std::vector<KeyboardInfo>> Keyboards();
  // The keyboard a command-line word names: an id, or a model name for the
  // first keyboard of that model. Writes the message when there is none.
  std::optional<KeyboardInfo> Resolve(const std::string& word, int& status);
  // Sends a device command and reports the outcome by its status.
  int DeviceCommand(const KeyboardInfo& keyboard, std::uint8_t command,
                    const std::vector<std::uint8_t>& arguments, const std::string& done);

  int List();
  int Version();
  int Identify(const std::vector<std::string>& words);
  int Key(const std::vector<std::string>& words);
  int Effect(const std::vector<std::string>& words);
  int AllKeys(const std::vector<std::string>& words);
  int Commit(const std::vector<std::string>& words);
  int Flash(const std::vector<std::string>& words);
  int Raw(const std::vector<std::string>& words);

  std::ostream& out_;
  std::ostream& err_;
  HalcyctlOptions options_;
  std::string endpoint_;
  bool json_ = false;
  std::optional<milliseconds> timeout_;
  bool malformed_ = false;
  Connection connection_;
};

int Halcyctl::Usage(const std::string& problem) {
  err_ << "halcyctl: " << problem << "\n\n" << HalcyctlUsage();
  return ExitUsage;
}

int Halcyctl::Unreachable() {
  err_ << "halcyctl: " << connection_.Error().text << "\n";
  return ExitUnreachable;
}

int Halcyctl::NoReply() {
  const ClientError& error = connection_.Error();
  if (malformed_) {
    err_ << "halcyctl: the service sent a reply shorter than a reply header\n";
  } else if (error.kind == ErrorKind::Timeout) {
    err_ << "halcyctl: no reply from the service\n";
  } else {
    err_ << "halcyctl: " << error.text << "\n";
  }
  return ExitNoReply;
}

int Halcyctl::Refused(const std::string& what) {
  err_ << "halcyctl: " << what << "\n";
  return ExitRefused;
}

bool Halcyctl::Connect() {
  if (connection_.IsOpen()) return true;
  if (endpoint_.empty()) endpoint_ = DefaultPipeEndpoint();
  return connection_.Connect(endpoint_);
}

std::optional<Reply> Halcyctl::Ask(const std::vector<std::uint8_t>& request,
                                   std::optional<milliseconds> timeout,
                                   const Connection::Tick& tick) {
  std::vector<std::uint8_t> bytes;
  if (!connection_.Exchange(request, bytes, timeout_.value_or(timeout.value_or(kDefaultTimeout)),
                            tick)) {
    return std::nullopt;
  }
  auto reply = ParseReply(bytes);
  malformed_ = !reply;
  return reply;
}

std::optional<std::vector<KeyboardInfo>> Halcyctl::Keyboards() {
  auto reply = Ask(BuildRequest(0, kKindCommand, kCommandInfoList));
  if (!reply) return std::nullopt;
  return ParseInfoList(*reply);
}

std::optional<KeyboardInfo> Halcyctl::Resolve(const std::string& word, int& status) {
  std::optional<Model> model = ModelFromName(word);
  std::optional<unsigned long> id = ParseNumber(word, 0xFFFFFFFFul);
  if (!model && !id) {
    status = Usage("not a keyboard id or model name: " + word);
    return std::nullopt;
  }
  if (!Connect()) {
    status = Unreachable();
    return std::nullopt;
  }
  auto keyboards = Keyboards();
  if (!keyboards) {
    status = NoReply();
    return std::nullopt;
  }
  for (const KeyboardInfo& keyboard : *keyboards) {
    if ((model && keyboard.model == *model) || (id && keyboard.deviceId == *id)) return keyboard;
  }
  status = Refused(model ? "no " + ModelName(*model) + " keyboard is connected"
                         : "no keyboard with id " + Hex32(static_cast<std::uint32_t>(*id)));
  return std::nullopt;
}

int Halcyctl::DeviceCommand(const KeyboardInfo& keyboard, std::uint8_t command,
                            const std::vector<std::uint8_t>& arguments, const std::string& done) {
  auto reply = Ask(BuildRequest(keyboard.deviceId, kKindCommand, command, arguments));
  if (!reply) return NoReply();
  bool ok = keyboard.model == Model::Alto
                ? reply->status == kStatusDone || reply->status == kStatusData
                : reply->status == kStatusOk;
  if (json_) {
    out_ << "{\"id\":" << JsonString(Hex32(keyboard.deviceId))
         << ",\"model\":" << JsonString(LowerModelName(keyboard.model))
         << ",\"command\":" << static_cast<int>(command) << ",\"status\":" << int{reply->status}
         << ",\"ok\":" << (ok ? "true" : "false") << "}\n";
  }
  if (!ok) {
    return Refused("keyboard " + Hex32(keyboard.deviceId) + " (" + ModelName(keyboard.model) +
                   ") refused command " + std::to_string(command) + ": " +
                   StatusName(reply->status));
  }
  if (!json_) out_ << done << "\n";
  return ExitOk;
}

int Halcyctl::List() {
  if (!Connect()) return Unreachable();
  auto keyboards = Keyboards();
  if (!keyboards) return NoReply();
  if (json_) {
    out_ << "{\"keyboards\":[";
    for (std::size_t i = 0; i < keyboards->size(); ++i) {
      const KeyboardInfo& k = (*keyboards)[i];
      out_ << (i ? "," : "") << "{\"id\":" << JsonString(Hex32(k.deviceId))
           << ",\"model\":" << JsonString(LowerModelName(k.model))
           << ",\"product_id\":" << JsonString(Hex16(k.productId))
           << ",\"firmware\":" << JsonString(VersionText(k.version)) << "}";
    }
    out_ << "]}\n";
    return ExitOk;
  }
  if (keyboards->empty()) {
    out_ << "no keyboards connected\n";
    return ExitOk;
  }
  out_ << std::left << std::setw(12) << "ID" << std::setw(8) << "MODEL" << std::setw(9) << "PRODUCT"
       << "FIRMWARE\n";
  for (const KeyboardInfo& k : *keyboards) {
    out_ << std::setw(12) << Hex32(k.deviceId) << std::setw(8) << ModelName(k.model) << std::setw(9)
         << Hex16(k.productId) << VersionText(k.version) << "\n";
  }
  return ExitOk;
}

int Halcyctl::Version() {
  if (!Connect()) return Unreachable();
  auto reply = Ask(BuildRequest(0, kKindCommand, kCommandServiceVersion));
  if (!reply) return NoReply();
  if (reply->status != kStatusResult || reply->payload.size() < 3) {
    return Refused("unexpected reply to the version request: " + StatusName(reply->status));
  }
  std::string version = VersionText(reply->payload.data());
  if (json_) {
    out_ << "{\"version\":" << JsonString(version)
         << ",\"bytes\":" << JsonString(HexBytes(reply->payload, "")) << "}\n";
  } else {
    out_ << "service version " << version << "\n";
  }
  return ExitOk;
}

int Halcyctl::Identify(const std::vector<std::string>& words) {
  if (words.size() != 1) return Usage("identify takes one keyboard");
  int status = ExitOk;
  auto keyboard = Resolve(words[0], status);
  if (!keyboard) return status;
  auto reply = Ask(BuildRequest(keyboard->deviceId, kKindQuery, kCommandIdentify));
  if (!reply) return NoReply();
  auto info = ParseIdentify(*reply);
  if (!info) {
    return Refused("keyboard " + Hex32(keyboard->deviceId) +
                   " did not identify itself: " + StatusName(reply->status));
  }
  if (json_) {
    out_ << "{\"id\":" << JsonString(Hex32(keyboard->deviceId))
         << ",\"model\":" << JsonString(LowerModelName(keyboard->model))
         << ",\"product_id\":" << JsonString(Hex16(keyboard->productId))
         << ",\"firmware\":" << JsonString(VersionText(info->version))
         << ",\"path\":" << JsonString(info->path) << "}\n";
  } else {
    out_ << Hex32(keyboard->deviceId) << "  " << ModelName(keyboard->model) << "  product "
         << Hex16(keyboard->productId) << "  firmware " << VersionText(info->version) << "  path "
         << info->path << "\n";
  }
  return ExitOk;
}

int Halcyctl::Key(const std::vector<std::string>& words) {
  if (words.size() != 3) return Usage("key takes a keyboard, a key and a colour");
  auto key = ParseNumber(words[1], 255);
  if (!key) return Usage("not a key code from 0 to 255: " + words[1]);
  auto colour = ParseColour(words[2]);
  if (!colour) return Usage("not a colour (RRGGBB or R,G,B): " + words[2]);
  int status = ExitOk;
  auto keyboard = Resolve(words[0], status);
  if (!keyboard) return status;
  const auto k = static_cast<std::uint8_t>(*key);
  std::string done = "key " + std::to_string(k) + " of " + Hex32(keyboard->deviceId) + " set";
  switch (keyboard->model) {
    case Model::Alto:
      return DeviceCommand(*keyboard, kCommandAltoLighting, AltoKeyRecord(k, *colour), done);
    case Model::Basso:
      return DeviceCommand(
          *keyboard, kCommandKeyColor, {k, colour->r, colour->g, colour->b},
          done + " (shown after: halcyctl commit " + Hex32(keyboard->deviceId) + ")");
    case Model::Corvo:
      return DeviceCommand(*keyboard, kCommandKeyColor, {k, colour->r, colour->g, colour->b}, done);
    default:
      return Refused("keyboard " + Hex32(keyboard->deviceId) + " is of an unknown model");
  }
}

int Halcyctl::Effect(const std::vector<std::string>& words) {
  if (words.size() < 3 || words.size() > 5) {
    return Usage("effect takes a keyboard, a key (or all), an effect, [a colour] [a parameter]");
  }
  const bool allKeys = words[1] == "all";
  auto key = allKeys ? std::optional<unsigned long>(0) : ParseNumber(words[1], 255);
  if (!key) return Usage("not a key code from 0 to 255: " + words[1]);
  auto effect = ParseNumber(words[2], 255);
  const std::set<int>& effects = allKeys ? kAllKeysEffects : kKeyEffects;
  if (!effect || !effects.contains(static_cast<int>(*effect))) {
    return Usage("not a" + std::string(allKeys ? "n all-keys" : " per-key") +
                 " effect command: " + words[2]);
  }
  const auto command = static_cast<std::uint8_t>(*effect);
  const bool needsColour = allKeys ? !kAllKeysEffectsWithoutColour.contains(command)
                                   : !kKeyEffectsWithoutColour.contains(command);
  std::size_t next = 3;
  Colour colour;
  if (needsColour) {
    if (words.size() <= next) return Usage("effect " + words[2] + " needs a colour");
    auto parsed = ParseColour(words[next++]);
    if (!parsed) return Usage("not a colour (RRGGBB or R,G,B): " + words[next - 1]);
    colour = *parsed;
  }
  std::uint8_t param = 0;
  if (words.size() > next) {
    auto parsed = ParseNumber(words[next++], 255);
    if (!parsed) return Usage("not a parameter from 0 to 255: " + words[next - 1]);
    param = static_cast<std::uint8_t>(*parsed);
  }
  if (words.size() > next) return Usage("too many arguments for effect " + words[2]);
  int status = ExitOk;
  auto keyboard = Resolve(words[0], status);
  if (!keyboard) return status;
  if (keyboard->model != Model::Basso && keyboard->model != Model::Corvo) {
    return Refused("effects are for Basso and Corvo keyboards; " + Hex32(keyboard->deviceId) +
                   " is an " + ModelName(keyboard->model) + " (use raw for its commands)");
  }
  std::vector<std::uint8_t> arguments;
  if (allKeys) {
    arguments = {colour.r, colour.g, colour.b};
  } else if (command == kCommandWithParamAtByte8) {
    arguments = {static_cast<std::uint8_t>(*key), param};
  } else {
    arguments = {static_cast<std::uint8_t>(*key), colour.r, colour.g, colour.b, param};
  }
  return DeviceCommand(*keyboard, command, arguments,
                       "effect " + std::to_string(command) + " set on " +
                           (allKeys ? "all keys" : "key " + std::to_string(*key)) + " of " +
                           Hex32(keyboard->deviceId));
}

int Halcyctl::AllKeys(const std::vector<std::string>& words) {
  if (words.size() != 2) return Usage("all takes a keyboard and a colour");
  auto colour = ParseColour(words[1]);
  if (!colour) return Usage("not a colour (RRGGBB or R,G,B): " + words[1]);
  int status = ExitOk;
  auto keyboard = Resolve(words[0], status);
  if (!keyboard) return status;
  if (keyboard->model != Model::Basso && keyboard->model != Model::Corvo) {
    return Refused("an all-keys colour is for Basso and Corvo keyboards; " +
                   Hex32(keyboard->deviceId) + " is an " + ModelName(keyboard->model));
  }
  return DeviceCommand(*keyboard, kCommandAllKeysColor, {colour->r, colour->g, colour->b},
                       "all keys of " + Hex32(keyboard->deviceId) + " set");
}

int Halcyctl::Commit(const std::vector<std::string>& words) {
  if (words.size() != 1) return Usage("commit takes one keyboard");
  int status = ExitOk;
  auto keyboard = Resolve(words[0], status);
  if (!keyboard) return status;
  if (keyboard->model != Model::Basso) {
    return Refused("commit is for Basso keyboards; " + Hex32(keyboard->deviceId) + " is " +
                   (keyboard->model == Model::Alto ? "an " : "a ") + ModelName(keyboard->model));
  }
  return DeviceCommand(*keyboard, kCommandCommit, {},
                       "lighting tables of " + Hex32(keyboard->deviceId) + " committed");
}

int Halcyctl::Flash(const std::vector<std::string>& words) {
  if (words.size() != 2) return Usage("flash takes a keyboard and a firmware file");
  // The service opens the file itself, from its own working directory.
  std::error_code error;
  const std::string path = std::filesystem::canonical(words[1], error).string();
  if (error) {
    err_ << "halcyctl: " << words[1] << ": " << error.message() << "\n";
    return ExitBadFile;
  }
  auto image = std::make_unique<FirmwareImage>();
  HexReadResult check = ReadIntelHexFile(path.c_str(), *image);
  if (!check.Good()) {
    err_ << "halcyctl: " << words[1]
         << ": not a valid firmware file: " << HexVerdictText(check.verdict);
    if (check.line != 0) err_ << " (line " << check.line << ")";
    err_ << "\n";
    return ExitBadFile;
  }
  if (path.size() > kMaxFirmwarePath) {
    return Usage("the firmware file's full path is longer than " +
                 std::to_string(kMaxFirmwarePath) + " bytes: " + path);
  }
  int status = ExitOk;
  auto keyboard = Resolve(words[0], status);
  if (!keyboard) return status;
  if (keyboard->model != Model::Alto) {
    return Refused("firmware updates are for Alto keyboards; " + Hex32(keyboard->deviceId) +
                   " is a " + ModelName(keyboard->model));
  }
  std::vector<std::uint8_t> arguments{static_cast<std::uint8_t>(path.size())};
  arguments.insert(arguments.end(), path.begin(), path.end());

  if (!json_) {
    out_ << "writing " << path << " (" << check.dataRecords << " data records) to "
         << Hex32(keyboard->deviceId) << " ..." << std::endl;
  }
  const bool interactive = options_.interactive && !json_;
  auto tick = [&](milliseconds waited) {
    const long secondsWaited = static_cast<long>(waited.count() / 1000);
    if (interactive) {
      err_ << "\r  " << secondsWaited << " s elapsed" << std::flush;
    } else if (!json_ && (secondsWaited == 1 || secondsWaited % 5 == 0)) {
      err_ << "  " << secondsWaited << " s elapsed" << std::endl;
    }
  };
  const auto start = std::chrono::steady_clock::now();
  auto reply = Ask(BuildRequest(keyboard->deviceId, kKindCommand, kCommandAltoFirmware, arguments),
                   kFirmwareTimeout, tick);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (interactive) err_ << "\n";
  if (!reply) return NoReply();
  if (reply->status != kStatusResult || reply->payload.size() != 1) {
    return Refused("keyboard " + Hex32(keyboard->deviceId) +
                   " refused the update: " + StatusName(reply->status));
  }
  const std::uint8_t result = reply->payload[0];
  std::ostringstream took;
  took << std::fixed << std::setprecision(1) << elapsed;
  if (json_) {
    out_ << "{\"id\":" << JsonString(Hex32(keyboard->deviceId)) << ",\"file\":" << JsonString(path)
         << ",\"result\":" << int{result}
         << ",\"ok\":" << (result == FirmwareFlashed ? "true" : "false")
         << ",\"seconds\":" << took.str() << "}\n";
  }
  if (result != FirmwareFlashed) {
    return Refused("firmware update of " + Hex32(keyboard->deviceId) + " failed after " +
                   took.str() + " s: " + FirmwareResultText(result) + " (result " +
                   std::to_string(result) + ")");
  }
  if (!json_) out_ << "flashed " << Hex32(keyboard->deviceId) << " in " << took.str() << " s\n";
  return ExitOk;
}

int Halcyctl::Raw(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += word + " ";
  auto request = ParseHexBytes(text);
  if (!request || request->empty() || request->size() > kMaxMessage) {
    return Usage("raw takes 1 to 1024 bytes as hex digits, such as: raw 00000000 0100 0f");
  }
  if (!Connect()) return Unreachable();
  std::vector<std::uint8_t> bytes;
  if (!connection_.Exchange(*request, bytes, timeout_.value_or(kDefaultTimeout))) {
    if (connection_.Error().kind == ErrorKind::Timeout) {
      err_ << "halcyctl: no reply (the service sends none to a request it does not answer)\n";
      return ExitNoReply;
    }
    return NoReply();
  }
  auto reply = ParseReply(bytes);
  if (json_) {
    out_ << "{\"reply\":" << JsonString(HexBytes(bytes, ""));
    if (reply) {
      out_ << ",\"id\":" << JsonString(Hex32(reply->deviceId))
           << ",\"product_id\":" << JsonString(Hex16(reply->productId))
           << ",\"status\":" << int{reply->status}
           << ",\"payload\":" << JsonString(HexBytes(reply->payload, ""));
    }
    out_ << "}\n";
  } else {
    out_ << HexBytes(bytes) << "\n";
    if (reply) {
      out_ << "id " << Hex32(reply->deviceId) << "  product " << Hex16(reply->productId)
           << "  status " << int{reply->status} << " (" << StatusName(reply->status) << ")  "
           << reply->payload.size() << " payload bytes\n";
    }
  }
  return ExitOk;
}

int Halcyctl::Run(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!words.empty() && words[0] == "raw") {
      words.push_back(arg);
    } else if (arg == "-h" || arg == "--help" || arg == "help") {
      out_ << HalcyctlUsage();
      return ExitOk;
    } else if (arg == "--json") {
      json_ = true;
    } else if (arg == "--socket" || arg == "--timeout") {
      if (i + 1 == args.size()) return Usage(arg + " needs a value");
      const std::string& value = args[++i];
      if (arg == "--socket") {
        endpoint_ = value;
      } else {
        char* end = nullptr;
        const double secondsValue = std::strtod(value.c_str(), &end);
        if (end == value.c_str() || *end != '\0' || !(secondsValue > 0 && secondsValue <= 86400)) {
          return Usage("not a number of seconds: " + value);
        }
        timeout_ = milliseconds(static_cast<long>(secondsValue * 1000 + 0.5));
      }
    } else if (arg.size() > 1 && arg[0] == '-' && words.empty()) {
      return Usage("unknown option " + arg);
    } else {
      words.push_back(arg);
    }
  }
  if (words.empty()) return Usage("no command given");
  const std::string command = words[0];
  words.erase(words.begin());
  if (command == "list") return words.empty() ? List() : Usage("list takes no arguments");
  if (command == "version") return words.empty() ? Version() : Usage("version takes no arguments");
  if (command == "identify") return Identify(words);
  if (command == "key") return Key(words);
  if (command == "effect") return Effect(words);
  if (command == "all") return AllKeys(words);
  if (command == "commit") return Commit(words);
  if (command == "flash") return Flash(words);
  if (command == "raw") return Raw(words);
  return Usage("unknown command " + command);
}

}  // namespace

std::string HalcyctlUsage() {
  return R"(usage: halcyctl [--json] [--socket PATH] [--timeout SECONDS] COMMAND ...

  list                              the connected keyboards: id, model, product id, firmware
  version                           the service's version
  identify KEYBOARD                 firmware version and HID path of a keyboard
  key KEYBOARD KEY COLOUR           colour one key (Basso: shown after commit)
  effect KEYBOARD KEY EFFECT [COLOUR] [PARAM]
                                    a per-key effect command of a Basso or Corvo
                                    (3 5 7 9 10 11 64 129 131 133 135 137 138 139 192);
                                    KEY all with 2 4 6 8 12 for every key
  all KEYBOARD COLOUR               colour every key (Basso, Corvo)
  commit KEYBOARD                   send a Basso's lighting tables to the keyboard
  flash KEYBOARD FILE               write an Intel HEX firmware file to an Alto
  raw HEX...                        send the bytes as one request, print the reply

KEYBOARD is a device id as listed (0xfffffe00) or a model name (alto, basso, corvo) for the
first keyboard of that model. KEY is the key code (Alto: the key index). COLOUR is RRGGBB or R,G,B.
The socket is $HALCY_PIPE, else /run/halcy/halcy_pipe.

exit status: 0 done; 1 refused by the service or the keyboard, or no such keyboard;
2 wrong command line; 3 service not running or not accessible; 4 no reply;
5 firmware file failed the local check
)";
}

int RunHalcyctl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                const HalcyctlOptions& options) {
  Halcyctl tool(out, err, options);
  return tool.Run(args);
}

}  // namespace halcy::client
