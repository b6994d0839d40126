#pragma once
// Requests and replies as they travel on the service's socket, from the
// client's side: building them (with what the client must know of each
// model's commands) and reading them. The constants are the wire format's.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "halcy_client_models.h"  // generated from the model list
#include "wire/model_data.h"
#include "wire/wire_format.h"

namespace halcy::client {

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

// The model a product id belongs to, by the service's table of keyboards.
Model ModelOfProduct(std::uint16_t productId);
// As a sentence names it ("unknown" for none); by its name in any case.
std::string ModelName(Model model);
std::optional<Model> ModelFromName(const std::string& name);
// The facts of a model; null for Model::Unknown.
const ModelData* DataOf(Model model);
Model ModelOf(const ModelData& data);

struct KeyboardInfo {
  std::uint32_t deviceId = 0;
  std::uint16_t productId = 0;
  std::uint8_t version[3] = {0, 0, 0};
  Model model = Model::Unknown;
  std::string modelName;  // from the model list, lower case; empty when unknown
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

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0;
};

// The name of the plain colour command in every model's data.
inline constexpr const char* kColourEffect = "colour";

// The arguments of a lighting command, after the command byte, laid out as
// the model's data says: the key, the colour (and its second copy) and the
// argument at their bytes, zeros elsewhere. The argument is clamped to its
// range.
std::vector<std::uint8_t> EffectArguments(const EffectInfo& effect, std::uint8_t key,
                                          const Colour& colour, std::uint8_t param = 0);

// A firmware update request (command 0xF0): the path's length byte, then the
// path. Paths longer than kMaxFirmwarePath do not fit.
inline constexpr std::size_t kMaxFirmwarePath = HALCY_FIRMWARE_PATH_MAX;
std::vector<std::uint8_t> FirmwareRequest(std::uint32_t deviceId, const std::string& path);
// What a firmware result byte means, in a sentence.
const char* FirmwareResultText(std::uint8_t result);

std::string StatusName(std::uint8_t status);
std::string VersionText(const std::uint8_t version[3]);
std::string HexBytes(std::span<const std::uint8_t> bytes, const char* separator = " ");
// Hex digits with optional blanks, colons or commas between bytes; null when
// the text is not that.
std::optional<std::vector<std::uint8_t>> ParseHexBytes(const std::string& text);

}  // namespace halcy::client
