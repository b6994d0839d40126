#include "halcy_protocol.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "wire/models.h"

namespace halcy::client {

std::vector<std::uint8_t> BuildRequest(std::uint32_t deviceId, std::uint16_t kind,
                                       std::uint8_t command,
                                       std::span<const std::uint8_t> arguments) {
  std::vector<std::uint8_t> bytes(7 + arguments.size());
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(deviceId >> (8 * i));
  bytes[4] = static_cast<std::uint8_t>(kind);
  bytes[5] = static_cast<std::uint8_t>(kind >> 8);
  bytes[6] = command;
  std::copy(arguments.begin(), arguments.end(), bytes.begin() + 7);
  return bytes;
}

std::optional<Reply> ParseReply(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 7) return std::nullopt;
  Reply reply;
  reply.deviceId =
      static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
      (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
  reply.productId = static_cast<std::uint16_t>(bytes[4] | (bytes[5] << 8));
  reply.status = bytes[6];
  reply.payload.assign(bytes.begin() + 7, bytes.end());
  return reply;
}

Model ModelOfProduct(std::uint16_t productId) {
  const std::string name = ModelNameOf(productId);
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
  if (reply.status != kStatusResult) return std::nullopt;
  std::vector<KeyboardInfo> keyboards;
  if (IsEmptyList(reply)) return keyboards;
  if (reply.payload.empty() || reply.payload.size() % 9 != 0) return std::nullopt;
  for (std::size_t at = 0; at < reply.payload.size(); at += 9) {
    const std::uint8_t* p = reply.payload.data() + at;
    KeyboardInfo info;
    info.productId = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    info.deviceId = static_cast<std::uint32_t>(p[2]) | (static_cast<std::uint32_t>(p[3]) << 8) |
                    (static_cast<std::uint32_t>(p[4]) << 16) |
                    (static_cast<std::uint32_t>(p[5]) << 24);
    for (int i = 0; i < 3; ++i) info.version[i] = p[6 + i];
    info.model = ModelOfProduct(info.productId);
    keyboards.push_back(info);
  }
  return keyboards;
}

std::optional<std::vector<std::uint32_t>> ParseIdList(const Reply& reply) {
  if (reply.status != kStatusData) return std::nullopt;
  std::vector<std::uint32_t> ids;
  if (IsEmptyList(reply)) return ids;
  if (reply.payload.empty() || reply.payload.size() % 4 != 0) return std::nullopt;
  for (std::size_t at = 0; at < reply.payload.size(); at += 4) {
    const std::uint8_t* p = reply.payload.data() + at;
    ids.push_back(static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                  (static_cast<std::uint32_t>(p[2]) << 16) |
                  (static_cast<std::uint32_t>(p[3]) << 24));
  }
  return ids;
}

std::optional<IdentifyInfo> ParseIdentify(const Reply& reply) {
  if (reply.status != kStatusData || reply.payload.size() < 3) return std::nullopt;
  IdentifyInfo info;
  for (int i = 0; i < 3; ++i) info.version[i] = reply.payload[i];
  info.path.assign(reply.payload.begin() + 3, reply.payload.end());
  return info;
}

std::string StatusName(std::uint8_t status) {
  switch (status) {
    case kStatusOk:
      return "ok";
    case kStatusResult:
      return "result";
    case kStatusFailed:
      return "failed";
    case kStatusDone:
      return "done";
    case kStatusData:
      return "data";
    case kStatusDeviceError:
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
