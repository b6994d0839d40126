#pragma once
// The SDK network protocol as the RGB-lighting tools speak it: a 16-byte
// header ("ORGB", device index, packet id, data size; little-endian) and the
// packets' data blocks. Pure byte work: no sockets, no keyboards.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halcy::openrgb {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::uint8_t kMagic[4] = {'O', 'R', 'G', 'B'};
// The newest protocol version this program speaks.
inline constexpr std::uint32_t kMaxProtocolVersion = 5;
// The largest data block taken from a client. The biggest one a client has a
// reason to send (all LEDs of the largest keyboard, or a mode with its
// colours) is a few kilobytes; anything beyond is a broken or hostile peer.
inline constexpr std::uint32_t kMaxPacketData = 64 * 1024;

enum PacketId : std::uint32_t {
  kRequestControllerCount = 0,
  kRequestControllerData = 1,
  kRequestProtocolVersion = 40,
  kSetClientName = 50,
  kDeviceListUpdated = 100,
  kRequestRescanDevices = 140,
  kRequestProfileList = 150,
  kSaveProfile = 151,
  kLoadProfile = 152,
  kDeleteProfile = 153,
  kRequestPluginList = 200,
  kPluginSpecific = 201,
  kResizeZone = 1000,
  kClearSegments = 1001,
  kAddSegment = 1002,
  kUpdateLeds = 1050,
  kUpdateZoneLeds = 1051,
  kUpdateSingleLed = 1052,
  kSetCustomMode = 1100,
  kUpdateMode = 1101,
  kSaveMode = 1102,
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct Packet {
  std::uint32_t deviceIndex = 0;
  std::uint32_t id = 0;
  Bytes data;
};

Bytes EncodeHeader(std::uint32_t deviceIndex, std::uint32_t id, std::uint32_t size);
Bytes EncodePacket(std::uint32_t deviceIndex, std::uint32_t id, std::span<const std::uint8_t> data);

// Cuts a byte stream into packets. A stream with a wrong magic or a size over
// kMaxPacketData cannot be resynchronised: the reader stops for good.
class PacketReader {
 public:
  enum class State { Ok, BadMagic, TooLarge };

  // Appends bytes; complete packets are then taken with Next.
  void Feed(std::span<const std::uint8_t> bytes);
  std::optional<Packet> Next();
  State state() const { return state_; }
  // Bytes of a packet begun but not complete.
  bool Partial() const { return state_ == State::Ok && buffer_.size() > start_; }
  // Bytes held and not yet taken as packets.
  std::size_t Held() const { return buffer_.size() - start_; }

 private:
  Bytes buffer_;
  std::size_t start_ = 0;
  State state_ = State::Ok;
};

// Reads little-endian fields from a data block; every read past the end
// fails and leaves the reader failed.
class BlockReader {
 public:
  explicit BlockReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool U16(std::uint16_t& value);
  bool U32(std::uint32_t& value);
  bool Colour(Rgb& colour);        // r, g, b and a pad byte
  bool String(std::string& text);  // u16 length with the zero, the bytes, the zero
  bool Skip(std::size_t count);
  bool ok() const { return ok_; }
  std::size_t remaining() const { return bytes_.size() - offset_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
  bool ok_ = true;
};

class BlockWriter {
 public:
  void U16(std::uint16_t value);
  void U32(std::uint32_t value);
  void Colour(const Rgb& colour);
  void String(const std::string& text);
  Bytes& bytes() { return bytes_; }

 private:
  Bytes bytes_;
};

// Client requests, parsed. Each parser returns null for a block that is
// truncated or whose counts do not fit its size.
struct LedColours {
  std::uint32_t zone = 0;  // update-zone-LEDs only
  std::vector<Rgb> colours;
};
std::optional<LedColours> ParseUpdateLeds(std::span<const std::uint8_t> data);
std::optional<LedColours> ParseUpdateZoneLeds(std::span<const std::uint8_t> data);

struct SingleLed {
  std::uint32_t led = 0;
  Rgb colour;
};
std::optional<SingleLed> ParseUpdateSingleLed(std::span<const std::uint8_t> data);

// A mode as it travels in controller data and in update/save-mode requests.
struct ModeFields {
  std::string name;
  std::int32_t value = 0;
  std::uint32_t flags = 0;
  std::uint32_t speedMin = 0, speedMax = 0;
  std::uint32_t brightnessMin = 0, brightnessMax = 0;
  std::uint32_t colorsMin = 0, colorsMax = 0;
  std::uint32_t speed = 0;
  std::uint32_t brightness = 0;
  std::uint32_t direction = 0;
  std::uint32_t colorMode = 0;
  std::vector<Rgb> colours;
  friend bool operator==(const ModeFields&, const ModeFields&) = default;
};

// Mode flags and colour modes as clients read them.
inline constexpr std::uint32_t kModeFlagHasSpeed = 1u << 0;
inline constexpr std::uint32_t kModeFlagHasDirectionLR = 1u << 1;
inline constexpr std::uint32_t kModeFlagHasBrightness = 1u << 4;
inline constexpr std::uint32_t kModeFlagHasPerLedColor = 1u << 5;
inline constexpr std::uint32_t kModeFlagHasModeSpecificColor = 1u << 6;
inline constexpr std::uint32_t kColorModeNone = 0;
inline constexpr std::uint32_t kColorModePerLed = 1;
inline constexpr std::uint32_t kColorModeModeSpecific = 2;

struct ModeRequest {
  std::uint32_t modeIndex = 0;
  ModeFields mode;
};
std::optional<ModeRequest> ParseModeRequest(std::span<const std::uint8_t> data,
                                            std::uint32_t version);

// True when the leading size field of an LED or mode request's block is the
// packet's data size, as it must be: a client whose packets disagree with
// themselves is not understood, and its connection is closed.
bool SizeFieldAgrees(std::span<const std::uint8_t> data);

// The client's version in a protocol-version request; 0 when it sent none.
std::uint32_t ParseClientVersion(std::span<const std::uint8_t> data);
// The version asked for in a controller-data request; 0 when none was sent.
std::uint32_t ParseRequestedVersion(std::span<const std::uint8_t> data);
// The client's name: the bytes up to the first zero, at most 128 of them.
std::string ParseClientName(std::span<const std::uint8_t> data);

inline constexpr std::int32_t kDeviceTypeKeyboard = 5;
inline constexpr std::int32_t kZoneTypeLinear = 1;
inline constexpr std::int32_t kZoneTypeMatrix = 2;
// A matrix map's cell without an LED.
inline constexpr std::uint32_t kNoLed = 0xFFFFFFFF;

struct LedInfo {
  std::string name;
  std::uint32_t value = 0;
};

struct ZoneInfo {
  std::string name;
  std::int32_t type = kZoneTypeLinear;
  std::uint32_t ledCount = 0;
  // Matrix zones: rows x columns cells, row by row, each an LED index or
  // kNoLed; empty for none.
  std::uint32_t matrixHeight = 0;
  std::uint32_t matrixWidth = 0;
  std::vector<std::uint32_t> matrix;
};

// Everything one controller-data block carries.
struct ControllerData {
  std::int32_t type = kDeviceTypeKeyboard;
  std::string name, vendor, description, version, serial, location;
  std::vector<ModeFields> modes;
  std::int32_t activeMode = 0;
  std::vector<ZoneInfo> zones;
  std::vector<LedInfo> leds;
  std::vector<Rgb> colours;
};

// The data block of a controller-data reply in the layout of `version`
// (0 to kMaxProtocolVersion), its leading size field included.
Bytes EncodeControllerData(const ControllerData& controller, std::uint32_t version);

}  // namespace halcy::openrgb
