#pragma once
// Requests and replies as they travel on the service's socket, from the
// client's side.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halcy::client {

inline constexpr std::uint16_t kKindQuery = 0;
inline constexpr std::uint16_t kKindCommand = 1;

inline constexpr std::uint8_t kCommandInfoList = 13;
inline constexpr std::uint8_t kCommandServiceVersion = 15;
inline constexpr std::uint8_t kCommandIdentify = 47;
inline constexpr std::uint8_t kCommandKeyColor = 1;
inline constexpr std::uint8_t kCommandAllKeysColor = 2;
inline constexpr std::uint8_t kCommandCommit = 255;
inline constexpr std::uint8_t kCommandAltoLighting = 40;
inline constexpr std::uint8_t kCommandAltoFirmware = 0xF0;

inline constexpr std::uint8_t kStatusOk = 0;
inline constexpr std::uint8_t kStatusResult = 1;
inline constexpr std::uint8_t kStatusFailed = 2;
inline constexpr std::uint8_t kStatusDone = 20;
inline constexpr std::uint8_t kStatusData = 21;
inline constexpr std::uint8_t kStatusDeviceError = 49;

inline constexpr std::size_t kMaxMessage = 1024;

std::vector<std::uint8_t> BuildRequest(std::uint32_t deviceId, std::uint16_t kind,
                                       std::uint8_t command,
                                       std::span<const std::uint8_t> arguments = {});

struct Reply {
  std::uint32_t deviceId = 0;
  std::uint16_t productId = 0;
  std::uint8_t status = 0;
  std::vector<std::uint8_t> payload;
};

// Null for fewer bytes than the 7-byte header.
std::optional<Reply> ParseReply(std::span<const std::uint8_t> bytes);

enum class Model { Unknown, Alto, Basso, Corvo };

// The model a product id belongs to, by the service's table of keyboards.
Model ModelOfProduct(std::uint16_t productId);
std::string ModelName(Model model);
std::optional<Model> ModelFromName(const std::string& name);

struct KeyboardInfo {
  std::uint32_t deviceId = 0;
  std::uint16_t productId = 0;
  std::uint8_t version[3] = {0, 0, 0};
  Model model = Model::Unknown;
};

// The keyboards of an info-list reply (command 13); null when the reply is
// not one.
std::optional<std::vector<KeyboardInfo>> ParseInfoList(const Reply& reply);
// The ids of an id-list reply (a query for an id nobody has).
std::optional<std::vector<std::uint32_t>> ParseIdList(const Reply& reply);

struct IdentifyInfo {
  std::uint8_t version[3] = {0, 0, 0};
  std::string path;
};
std::optional<IdentifyInfo> ParseIdentify(const Reply& reply);

std::string StatusName(std::uint8_t status);
std::string VersionText(const std::uint8_t version[3]);
std::string HexBytes(std::span<const std::uint8_t> bytes, const char* separator = " ");
// Hex digits with optional blanks, colons or commas between bytes; null when
// the text is not that.
std::optional<std::vector<std::uint8_t>> ParseHexBytes(const std::string& text);

}  // namespace halcy::client
