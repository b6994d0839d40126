/*
 * Translates between the bytes of the OpenRGB SDK protocol and the program's structs. PacketReader
 * collects the incoming stream and cuts it into packets; the Parse functions then read a packet's
 * data through BlockReader, and the Encode functions build answers, with BlockWriter for
 * controller data. Numbers travel lowest byte first. The protocol version decides which fields are
 * present, so reading and writing must use the version agreed with the client. Lengths from the
 * network are checked against what arrived before they are used.
 */
#include "sdk_protocol.h"

#include <algorithm>
#include <cstring>

namespace halcy::openrgb {
namespace {

// Shifts give the same bytes on any machine: 0x00010203 goes out as 03 02 01 00.
void PutU32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The caller must have made sure of four bytes. The casts come before the shifts because a byte
// would otherwise widen to a signed int, and 24 places could reach its sign bit.
std::uint32_t GetU32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The block a request's leading size field announces; null when the field
// is missing or claims more than arrived.
std::optional<std::span<const std::uint8_t>> SizedBlock(std::span<const std::uint8_t> data) {
  if (data.size() < 4) return std::nullopt;
  const std::uint32_t size = GetU32(data.data());
  // The size counts its own four bytes, so less than 4 is impossible and would wrap the
  // subtraction below. A size of 10 with 12 bytes arrived gives a block of 6; the last 2 are
  // ignored.
  if (size < 4 || size > data.size()) return std::nullopt;
  return data.subspan(4, size - 4);
}

bool ReadColours(BlockReader& reader, std::vector<Rgb>& colours) {
  std::uint16_t count = 0;
  // Checked before the resize, so a false count costs no memory: 3 colours need 12 more bytes.
  if (!reader.U16(count) || reader.remaining() < std::size_t{count} * 4) return false;
  colours.resize(count);
  for (Rgb& colour : colours) reader.Colour(colour);
  return reader.ok();
}

// The field order must stay the same as in ParseModeRequest. Brightness exists from version 3 on,
// in two places: its range and its current value.
void WriteMode(BlockWriter& out, const ModeFields& mode, std::uint32_t version) {
  out.String(mode.name);
  out.U32(static_cast<std::uint32_t>(mode.value));
  out.U32(mode.flags);
  out.U32(mode.speedMin);
  out.U32(mode.speedMax);
  if (version >= 3) {
    out.U32(mode.brightnessMin);
    out.U32(mode.brightnessMax);
  }
  out.U32(mode.colorsMin);
  out.U32(mode.colorsMax);
  out.U32(mode.speed);
  if (version >= 3) out.U32(mode.brightness);
  out.U32(mode.direction);
  out.U32(mode.colorMode);
  out.U16(static_cast<std::uint16_t>(mode.colours.size()));
  for (const Rgb& colour : mode.colours) out.Colour(colour);
}

}  // namespace

Bytes EncodeHeader(std::uint32_t deviceIndex, std::uint32_t id, std::uint32_t size) {
  Bytes out(std::begin(kMagic), std::end(kMagic));
  PutU32(out, deviceIndex);
  PutU32(out, id);
  PutU32(out, size);
  return out;
}

// The size in the header counts the data alone, without the header.
Bytes EncodePacket(std::uint32_t deviceIndex, std::uint32_t id,
                   std::span<const std::uint8_t> data) {
  Bytes out = EncodeHeader(deviceIndex, id, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Adds received bytes, which may end anywhere within a packet. Once the state is not Ok they are
// ignored, because the start of the next packet can no longer be found. Call Next until it returns
// null to get every complete packet.
void PacketReader::Feed(std::span<const std::uint8_t> bytes) {
  if (state_ != State::Ok) return;
  // Consumed bytes are dropped only now, so Next never moves memory per packet.
  if (start_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// Null means either that more bytes are needed or that the stream is broken; state_ tells which.
std::optional<Packet> PacketReader::Next() {
  if (state_ != State::Ok) return std::nullopt;
  const std::size_t available = buffer_.size() - start_;
  if (available == 0) {
    buffer_.clear();
    start_ = 0;
    return std::nullopt;
  }
  const std::uint8_t* header = buffer_.data() + start_;
  // A wrong magic is known as soon as its first wrong byte is here.
  for (std::size_t i = 0; i < std::min<std::size_t>(available, 4); ++i) {
    if (header[i] != kMagic[i]) {
      state_ = State::BadMagic;
      buffer_.clear();
      return std::nullopt;
    }
  }
  if (available < kHeaderSize) return std::nullopt;
  const std::uint32_t size = GetU32(header + 12);
  // Judged from the header alone, before waiting for the data, so a huge announced size is not
  // collected first.
  if (size > kMaxPacketData) {
    state_ = State::TooLarge;
    buffer_.clear();
    return std::nullopt;
  }
  // With a size of 6, nothing is returned until the header and 6 bytes are here; start_ stays put,
  // so the next call looks at the same header again.
  if (available < kHeaderSize + size) return std::nullopt;
  Packet packet;
  packet.deviceIndex = GetU32(header + 4);
  packet.id = GetU32(header + 8);
  // Copied, because header points into buffer_, which may be cleared below or shifted by the next
  // Feed.
  packet.data.assign(header + kHeaderSize, header + kHeaderSize + size);
  start_ += kHeaderSize + size;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return packet;
}

// As in the other reads, a failure sets ok_ to false for good and moves nothing. Later reads then
// fail too, so a caller may do several and check once.
bool BlockReader::Skip(std::size_t count) {
  if (!ok_ || remaining() < count) return ok_ = false;
  offset_ += count;
  return true;
}

bool BlockReader::U16(std::uint16_t& value) {
  if (!ok_ || remaining() < 2) return ok_ = false;
  value = static_cast<std::uint16_t>(bytes_[offset_] | bytes_[offset_ + 1] << 8);
  offset_ += 2;
  return true;
}

bool BlockReader::U32(std::uint32_t& value) {
  if (!ok_ || remaining() < 4) return ok_ = false;
  value = GetU32(bytes_.data() + offset_);
  offset_ += 4;
  return true;
}

// A colour takes four bytes on the wire; the fourth is passed over.
bool BlockReader::Colour(Rgb& colour) {
  if (!ok_ || remaining() < 4) return ok_ = false;
  colour = {bytes_[offset_], bytes_[offset_ + 1], bytes_[offset_ + 2]};
  offset_ += 4;
  return true;
}

bool BlockReader::String(std::string& text) {
  std::uint16_t length = 0;
  if (!U16(length)) return false;
  if (remaining() < length) return ok_ = false;
  const char* start = reinterpret_cast<const char*>(bytes_.data() + offset_);
  // The length counts the terminating zero; a text is cut at its first zero.
  text.assign(start, strnlen(start, length));
  offset_ += length;
  return true;
}

void BlockWriter::U16(std::uint16_t value) {
  bytes_.push_back(static_cast<std::uint8_t>(value));
  bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
}

void BlockWriter::U32(std::uint32_t value) { PutU32(bytes_, value); }

void BlockWriter::Colour(const Rgb& colour) {
  bytes_.insert(bytes_.end(), {colour.r, colour.g, colour.b, 0});
}

void BlockWriter::String(const std::string& text) {
  // Leaves room for the zero in the 16-bit length: 65534 + 1 is 65535. "AB" is written as 03 00 41
  // 42 00.
  const std::size_t length = std::min<std::size_t>(text.size(), 0xFFFE);
  U16(static_cast<std::uint16_t>(length + 1));
  bytes_.insert(bytes_.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
  bytes_.push_back(0);
}

std::optional<LedColours> ParseUpdateLeds(std::span<const std::uint8_t> data) {
  auto block = SizedBlock(data);
  if (!block) return std::nullopt;
  BlockReader reader(*block);
  LedColours result;
  if (!ReadColours(reader, result.colours)) return std::nullopt;
  return result;
}

std::optional<LedColours> ParseUpdateZoneLeds(std::span<const std::uint8_t> data) {
  auto block = SizedBlock(data);
  if (!block) return std::nullopt;
  BlockReader reader(*block);
  LedColours result;
  if (!reader.U32(result.zone) || !ReadColours(reader, result.colours)) return std::nullopt;
  return result;
}

// This request has no leading size field, so the data is read directly: 4 bytes for the LED and 4
// for the colour.
std::optional<SingleLed> ParseUpdateSingleLed(std::span<const std::uint8_t> data) {
  BlockReader reader(data);
  SingleLed result;
  if (!reader.U32(result.led) || !reader.Colour(result.colour)) return std::nullopt;
  return result;
}

// The version must be the one the client encodes with: a wrong guess about brightness shifts the
// fields after speedMax by 8 bytes.
std::optional<ModeRequest> ParseModeRequest(std::span<const std::uint8_t> data,
                                            std::uint32_t version) {
  auto block = SizedBlock(data);
  if (!block) return std::nullopt;
  BlockReader reader(*block);
  ModeRequest request;
  ModeFields& mode = request.mode;
  std::uint32_t value = 0;
  // The results of these reads are not checked one by one, as the reader remembers a failure and
  // ok() is asked at the end.
  reader.U32(request.modeIndex);
  reader.String(mode.name);
  reader.U32(value);
  mode.value = static_cast<std::int32_t>(value);
  reader.U32(mode.flags);
  reader.U32(mode.speedMin);
  reader.U32(mode.speedMax);
  if (version >= 3) {
    reader.U32(mode.brightnessMin);
    reader.U32(mode.brightnessMax);
  }
  reader.U32(mode.colorsMin);
  reader.U32(mode.colorsMax);
  reader.U32(mode.speed);
  if (version >= 3) reader.U32(mode.brightness);
  reader.U32(mode.direction);
  reader.U32(mode.colorMode);
  if (!reader.ok() || !ReadColours(reader, mode.colours)) return std::nullopt;
  return request;
}

// Stricter than SizedBlock, which allows extra bytes after the block: here the field must equal
// the length exactly.
bool SizeFieldAgrees(std::span<const std::uint8_t> data) {
  return data.size() >= 4 && GetU32(data.data()) == data.size();
}

// Data too short for a number counts as version 0, for which EncodeControllerData writes the
// fewest fields.
std::uint32_t ParseClientVersion(std::span<const std::uint8_t> data) {
  return data.size() >= 4 ? GetU32(data.data()) : 0;
}

std::uint32_t ParseRequestedVersion(std::span<const std::uint8_t> data) {
  return data.size() >= 4 ? GetU32(data.data()) : 0;
}

// Ends at the first zero, at 128 bytes or at the end of the data, so a name without a terminating
// zero is fine.
std::string ParseClientName(std::span<const std::uint8_t> data) {
  constexpr std::size_t kMaxName = 128;
  std::string name;
  for (std::uint8_t byte : data) {
    if (byte == 0 || name.size() == kMaxName) break;
    name.push_back(static_cast<char>(byte));
  }
  return name;
}

Bytes EncodeControllerData(const ControllerData& controller, std::uint32_t version) {
  // A client may ask for more than is supported; the layout then follows the highest known
  // version.
  version = std::min(version, kMaxProtocolVersion);
  BlockWriter out;
  out.U32(0);  // the block's size, filled in last
  out.U32(static_cast<std::uint32_t>(controller.type));
  out.String(controller.name);
  if (version >= 1) out.String(controller.vendor);
  out.String(controller.description);
  out.String(controller.version);
  out.String(controller.serial);
  out.String(controller.location);
  out.U16(static_cast<std::uint16_t>(controller.modes.size()));
  out.U32(static_cast<std::uint32_t>(controller.activeMode));
  for (const ModeFields& mode : controller.modes) WriteMode(out, mode, version);
  out.U16(static_cast<std::uint16_t>(controller.zones.size()));
  for (const ZoneInfo& zone : controller.zones) {
    out.String(zone.name);
    out.U32(static_cast<std::uint32_t>(zone.type));
    out.U32(zone.ledCount);  // minimum, maximum and count: not resizable
    out.U32(zone.ledCount);
    out.U32(zone.ledCount);
    // The map's size in bytes: height, width and a cell each, 4 bytes apiece.
    const bool hasMatrix = !zone.matrix.empty() && zone.matrix.size() <= (0xFFFF - 8) / 4;
    // The length has 16 bits, so at most 16381 cells fit: 8 + 4 * 16381 is 65532. A larger map is
    // left out and announced as 0 bytes. A map of 6 by 22 has 132 cells and takes 536 bytes.
    out.U16(hasMatrix ? static_cast<std::uint16_t>(8 + 4 * zone.matrix.size()) : 0);
    if (hasMatrix) {
      out.U32(zone.matrixHeight);
      out.U32(zone.matrixWidth);
      for (std::uint32_t cell : zone.matrix) out.U32(cell);
    }
    if (version >= 4) out.U16(0);  // no segments
    if (version >= 5) out.U32(0);  // zone flags
  }
  out.U16(static_cast<std::uint16_t>(controller.leds.size()));
  for (const LedInfo& led : controller.leds) {
    out.String(led.name);
    out.U32(led.value);
  }
  out.U16(static_cast<std::uint16_t>(controller.colours.size()));
  for (const Rgb& colour : controller.colours) out.Colour(colour);
  if (version >= 5) {
    out.U16(0);  // no alternate LED names
    out.U32(0);  // controller flags
  }
  Bytes& bytes = out.bytes();
  const auto size = static_cast<std::uint32_t>(bytes.size());
  // Written over the placeholder, since PutU32 can only append. The size counts its own four
  // bytes, the same rule SizedBlock reads by: 300 bytes give 2C 01 00 00.
  for (int i = 0; i < 4; ++i)
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
  return bytes;
}

}  // namespace halcy::openrgb
