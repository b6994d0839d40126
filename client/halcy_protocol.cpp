#include "halcy_protocol.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

#include "wire/model_data.h"

namespace halcy::client {

std::vector<std::uint8_t> BuildRequest(std::uint32_t deviceId, std::uint16_t kind,
                                       std::uint8_t command,
                                       std::span<const std::uint8_t> arguments) {
  std::vector<std::uint8_t> bytes(kHeaderSize + arguments.size());
  WriteLe32(bytes.data(), deviceId);
  WriteLe16(bytes.data() + 4, kind);
  bytes[6] = command;
  std::copy(arguments.begin(), arguments.end(), bytes.begin() + kHeaderSize);
  return bytes;
}

std::optional<Reply> ParseReply(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  Reply reply;
  reply.deviceId = ReadLe32(bytes.data());
  reply.productId = ReadLe16(bytes.data() + 4);
  reply.status = bytes[6];
  reply.payload.assign(bytes.begin() + kHeaderSize, bytes.end());
  return reply;
}

Model ModelOfProduct(std::uint16_t productId) {
  const ModelData* data = FindModelDataByProduct(productId);
  const std::string name = data != nullptr ? data->name : "";
  if (name == "alto") return Model::Alto;
  if (name == "basso") return Model::Basso;
  if (name == "corvo") return Model::Corvo;
  return Model::Unknown;
}

std::string ModelName(Model model) {
  switch (model) {
    case Model::Alto:
      return "Alto";
    case Model::Basso:
      return "Basso";
    case Model::Corvo:
      return "Corvo";
    default:
      return "unknown";
  }
}

std::optional<Model> ModelFromName(const std::string& name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "alto") return Model::Alto;
  if (lower == "basso") return Model::Basso;
  if (lower == "corvo") return Model::Corvo;
  return std::nullopt;
}

// Both lists carry one zero byte when no keyboard is present.
static bool IsEmptyList(const Reply& reply) {
  return reply.payload.size() == 1 && reply.payload[0] == 0;
}

std::optional<std::vector<KeyboardInfo>> ParseInfoList(const Reply& reply) {
  if (reply.status != StatusResult) return std::nullopt;
  std::vector<KeyboardInfo> keyboards;
  if (IsEmptyList(reply)) return keyboards;
  if (reply.payload.empty() || reply.payload.size() % 9 != 0) return std::nullopt;
  for (std::size_t at = 0; at < reply.payload.size(); at += 9) {
    const std::uint8_t* p = reply.payload.data() + at;
    KeyboardInfo info;
    info.productId = ReadLe16(p);
    info.deviceId = ReadLe32(p + 2);
    for (int i = 0; i < 3; ++i) info.version[i] = p[6 + i];
    info.model = ModelOfProduct(info.productId);
    const ModelData* data = FindModelDataByProduct(info.productId);
    info.modelName = data != nullptr ? data->name : "";
    keyboards.push_back(info);
  }
  return keyboards;
}

std::optional<std::vector<std::uint32_t>> ParseIdList(const Reply& reply) {
  if (reply.status != StatusData) return std::nullopt;
  std::vector<std::uint32_t> ids;
  if (IsEmptyList(reply)) return ids;
  if (reply.payload.empty() || reply.payload.size() % 4 != 0) return std::nullopt;
  for (std::size_t at = 0; at < reply.payload.size(); at += 4) {
    ids.push_back(ReadLe32(reply.payload.data() + at));
  }
  return ids;
}

std::optional<IdentifyInfo> ParseIdentify(const Reply& reply) {
  if (reply.status != StatusData || reply.payload.size() < 3) return std::nullopt;
  IdentifyInfo info;
  for (int i = 0; i < 3; ++i) info.version[i] = reply.payload[i];
  info.path.assign(reply.payload.begin() + 3, reply.payload.end());
  return info;
}

std::vector<std::uint8_t> AltoKeyRecord(std::uint8_t keyIndex, const Colour& colour) {
  std::vector<std::uint8_t> record(22, 0);
  record[0] = 0;  // selector 0: the key's own bank
  record[1] = 1;
  record[2] = keyIndex;
  const std::size_t offsets[6] = {11, 13, 17, 21, 23, 27};
  const std::uint8_t values[6] = {colour.r, colour.g, colour.b, colour.r, colour.g, colour.b};
  for (int i = 0; i < 6; ++i) record[offsets[i] - kHeaderSize] = values[i];
  return record;
}

namespace {

const std::set<int> kKeyEffects = {3, 5, 7, 9, 10, 11, 64, 129, 131, 133, 135, 137, 138, 139, 192};
const std::set<int> kKeyEffectsWithoutColour = {7, 64, 135, 192};
const std::set<int> kAllKeysEffects = {2, 4, 6, 8, 12};
const std::set<int> kAllKeysEffectsWithoutColour = {8, 12};
// The one per-key effect whose parameter follows the key directly.
constexpr std::uint8_t kEffectWithParamAtByte8 = 135;

}  // namespace

bool IsKeyEffect(std::uint8_t effect) { return kKeyEffects.contains(effect); }
bool IsAllKeysEffect(std::uint8_t effect) { return kAllKeysEffects.contains(effect); }

bool EffectTakesColour(std::uint8_t effect, bool allKeys) {
  return allKeys ? !kAllKeysEffectsWithoutColour.contains(effect)
                 : !kKeyEffectsWithoutColour.contains(effect);
}

std::vector<std::uint8_t> EffectArguments(std::uint8_t effect, bool allKeys, std::uint8_t key,
                                          const Colour& colour, std::uint8_t param) {
  if (allKeys) return {colour.r, colour.g, colour.b};
  if (effect == kEffectWithParamAtByte8) return {key, param};
  return {key, colour.r, colour.g, colour.b, param};
}

std::vector<std::uint8_t> FirmwareRequest(std::uint32_t deviceId, const std::string& path) {
  std::vector<std::uint8_t> arguments{static_cast<std::uint8_t>(path.size())};
  arguments.insert(arguments.end(), path.begin(), path.end());
  return BuildRequest(deviceId, Command, kCommandAltoFirmware, arguments);
}

const char* FirmwareResultText(std::uint8_t result) {
  switch (result) {
    case FirmwareFlashed:
      return "flashed";
    case FirmwareCannotOpen:
      return "the service cannot open the file (it must be a regular file you may read)";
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

std::string StatusName(std::uint8_t status) {
  switch (status) {
    case StatusOk:
      return "ok";
    case StatusResult:
      return "result";
    case StatusFailed:
      return "failed";
    case StatusDone:
      return "done";
    case StatusData:
      return "data";
    case StatusDeviceError:
      return "device error";
    default:
      return "status " + std::to_string(status);
  }
}

std::string VersionText(const std::uint8_t version[3]) {
  return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
         std::to_string(version[2]);
}

std::string HexBytes(std::span<const std::uint8_t> bytes, const char* separator) {
  std::string text;
  char digits[3];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) text += separator;
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    text += digits;
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> ParseHexBytes(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == ',' || c == '\t') {
      if (high >= 0) return std::nullopt;  // a byte is two digits
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    int digit = std::isdigit(static_cast<unsigned char>(c))
                    ? c - '0'
                    : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return bytes;
}

}  // namespace halcy::client
