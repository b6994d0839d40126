/*
 * Builds request bytes and reads reply bytes for the client, without touching a socket itself. A
 * reply goes through ParseReply, which splits header from payload, and then to the parser for its
 * command, which checks the status byte before it reads the payload. The model helpers share the
 * table behind AllModelData, where a Model value is a position counted from 1. The remaining
 * functions turn results, versions and bytes into text, and hex text back into bytes.
 */
#include "halcy_protocol.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "wire/model_data.h"

namespace halcy::client {

std::vector<std::uint8_t> BuildRequest(std::uint32_t deviceId, std::uint16_t kind,
                                       std::uint8_t command,
                                       std::span<const std::uint8_t> arguments) {
  // The header takes bytes 0 to 6: the id at 0, the kind at 4, the command at 6. Without arguments
  // the request is exactly those 7 bytes.
  std::vector<std::uint8_t> bytes(kHeaderSize + arguments.size());
  WriteLe32(bytes.data(), deviceId);
  WriteLe16(bytes.data() + 4, kind);
  bytes[6] = command;
  std::copy(arguments.begin(), arguments.end(), bytes.begin() + kHeaderSize);
  return bytes;
}

std::optional<Reply> ParseReply(std::span<const std::uint8_t> bytes) {
  // Exactly 7 bytes still parse and give an empty payload; whether that is acceptable is left to
  // the parser of each reply.
  if (bytes.size() < kHeaderSize) return std::nullopt;
  Reply reply;
  reply.deviceId = ReadLe32(bytes.data());
  reply.productId = ReadLe16(bytes.data() + 4);
  reply.status = bytes[6];
  reply.payload.assign(bytes.begin() + kHeaderSize, bytes.end());
  return reply;
}

// Model's values follow the model list: 0 is none, n the list's nth model.
const ModelData* DataOf(Model model) {
  const auto index = static_cast<std::size_t>(model);
  const auto models = AllModelData();
  return index >= 1 && index <= models.size() ? models[index - 1] : nullptr;
}

Model ModelOf(const ModelData& data) {
  const auto models = AllModelData();
  for (std::size_t i = 0; i < models.size(); ++i) {
    // Compares addresses, not contents, so the argument must be the table's own entry; a copy of
    // one comes out as Unknown.
    if (models[i] == &data) return static_cast<Model>(i + 1);
  }
  return Model::Unknown;
}

Model ModelOfProduct(std::uint16_t productId) {
  const ModelData* data = FindModelDataByProduct(productId);
  return data != nullptr ? ModelOf(*data) : Model::Unknown;
}

std::string ModelName(Model model) {
  const ModelData* data = DataOf(model);
  return data != nullptr ? data->title : "unknown";
}

std::optional<Model> ModelFromName(const std::string& name) {
  const ModelData* data = FindModelData(name);
  if (data == nullptr) return std::nullopt;
  return ModelOf(*data);
}

// Both lists carry one zero byte when no keyboard is present.
static bool IsEmptyList(const Reply& reply) {
  return reply.payload.size() == 1 && reply.payload[0] == 0;
}

std::optional<std::vector<KeyboardInfo>> ParseInfoList(const Reply& reply) {
  if (reply.status != StatusResult) return std::nullopt;
  std::vector<KeyboardInfo> keyboards;
  if (IsEmptyList(reply)) return keyboards;
  // An entry is 9 bytes: product id (2), device id (4), version (3). So 18 bytes are two
  // keyboards, and 10 are refused rather than read in part. The product id comes first here,
  // unlike in the header.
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
  // The single zero byte has to be handled before this check, since a length of 1 would be refused
  // as no multiple of 4.
  if (reply.payload.empty() || reply.payload.size() % 4 != 0) return std::nullopt;
  for (std::size_t at = 0; at < reply.payload.size(); at += 4) {
    ids.push_back(ReadLe32(reply.payload.data() + at));
  }
  return ids;
}

std::optional<IdentifyInfo> ParseIdentify(const Reply& reply) {
  // The first 3 bytes are the version and the rest is the path, so a payload of exactly 3 gives an
  // empty path.
  if (reply.status != StatusData || reply.payload.size() < 3) return std::nullopt;
  IdentifyInfo info;
  for (int i = 0; i < 3; ++i) info.version[i] = reply.payload[i];
  info.path.assign(reply.payload.begin() + 3, reply.payload.end());
  return info;
}

std::vector<std::uint8_t> EffectArguments(const EffectInfo& effect, std::uint8_t key,
                                          const Colour& colour, std::uint8_t param) {
  // The model's data counts positions from the start of the whole request, so the buffer includes
  // room for the header, which is cut off at the end. With a length of 12 and the key at 7, the
  // key becomes argument 0 of 5. The minimum size keeps that cut valid for a shorter length.
  std::vector<std::uint8_t> request(std::max<std::size_t>(effect.length, kHeaderSize), 0);
  auto put = [&request](std::uint8_t at, std::uint8_t value) {
    // Positions inside the header or past the end are dropped, so an entry in the model's data
    // can't write outside the arguments.
    if (at >= kHeaderSize && at < request.size()) request[at] = value;
  };
  if (effect.keyAt != 0) put(effect.keyAt, key);
  if (effect.colour) {
    const std::uint8_t rgb[3] = {colour.r, colour.g, colour.b};
    for (int i = 0; i < 3; ++i) {
      put(effect.colourAt[i], rgb[i]);
      if (effect.colourAgainAt[i] != 0) put(effect.colourAgainAt[i], rgb[i]);
    }
  }
  if (effect.argument.kind != ArgumentKind::None) {
    // The default parameter 0 is raised too: with a range of 1 to 5 it is sent as 1.
    put(effect.argument.at, std::clamp(param, effect.argument.min, effect.argument.max));
  }
  return {request.begin() + kHeaderSize, request.end()};
}

std::vector<std::uint8_t> FirmwareRequest(std::uint32_t deviceId, const std::string& path) {
  // The path goes out without a terminator, so this byte alone tells where it ends. The caller
  // must keep to kMaxFirmwarePath, because the cast keeps only the low 8 bits of the size.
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
      // A status without a name keeps its number, so the user can still report it.
      return "status " + std::to_string(status);
  }
}

std::string VersionText(const std::uint8_t version[3]) {
  return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
         std::to_string(version[2]);
}

std::string HexBytes(std::span<const std::uint8_t> bytes, const char* separator) {
  std::string text;
  // Room for two digits and the terminator that snprintf writes.
  char digits[3];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) text += separator;
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    text += digits;
  }
  return text;
}

// `high` holds the first digit of a byte until its second arrives, and is -1 between bytes. "0a0b"
// and "0a, 0b" both give two bytes, while "a b" fails at the blank. Empty text gives an empty
// list, not null, so callers that need a byte must check for it.
std::optional<std::vector<std::uint8_t>> ParseHexBytes(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == ',' || c == '\t') {
      if (high >= 0) return std::nullopt;  // a byte is two digits
      continue;
    }
    // The casts matter because the ctype functions are undefined for negative char values other
    // than EOF.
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
  // A digit left over at the end means an odd count, as in "0a0".
  if (high >= 0) return std::nullopt;
  return bytes;
}

}  // namespace halcy::client
