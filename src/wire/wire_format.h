#pragma once
// What travels on the service's socket (named pipe on Windows), byte for
// byte: the one place the service, the drivers and the clients take it from.

#include <cstddef>
#include <cstdint>
#include <string>

namespace halcy {

enum RequestKind : std::uint16_t {
  Query = 0,
  Command = 1,
};

enum Status : std::uint8_t {
  StatusOk = 0,
  StatusResult = 1,
  StatusFailed = 2,
  StatusDone = 20,
  StatusData = 21,
  StatusDeviceError = 49,
};

// Header: kind (2), device id (4), then the command byte in a request or the
// status byte in a reply.
inline constexpr std::size_t kHeaderSize = 7;
// The pipe instance's request and reply areas.
inline constexpr std::size_t kMessageAreaSize = 1024;

// Commands every keyboard or the service itself answers.
inline constexpr std::uint8_t kCommandDeviceInfoList = 13;
inline constexpr std::uint8_t kCommandServiceVersion = 15;
// Clears the lighting the service remembers for the keyboard of the request's
// device id; no model uses this number.
inline constexpr std::uint8_t kCommandForgetLighting = 14;
inline constexpr std::uint8_t kCommandIdentify = 47;
// The service's own, as command kind for any device id; no model uses them.
// A keyboard's stable identity: its USB serial number and the identity its
// remembered lighting is kept under (the serial, else the path).
inline constexpr std::uint8_t kCommandKeyboardIdentity = 48;
// Tells the connection of every change of the keyboard list: answered with
// the device info list (as command 13), then one more such record after each
// change; the connection takes no further requests.
inline constexpr std::uint8_t kCommandWatchList = 49;
// Looks for keyboards now, as a hot-plug event would; answered once the scan
// is done.
inline constexpr std::uint8_t kCommandRescan = 50;

// The per-key lighting commands the Basso and the Corvo share; each model
// turns a number into its own effect code. 129-139 repeat 1-11 with bit 7
// set, as the timed family that carries a duration or a parameter.
inline constexpr std::uint8_t kCommandKeyColor = 1;
inline constexpr std::uint8_t kCommandAllKeysColor = 2;
inline constexpr std::uint8_t kCommandKeyColorEffect1 = 3;
inline constexpr std::uint8_t kCommandAllKeysColorEffect1 = 4;
inline constexpr std::uint8_t kCommandKeyColorEffect2 = 5;
inline constexpr std::uint8_t kCommandAllKeysColorEffect2 = 6;
inline constexpr std::uint8_t kCommandKeyEffect1 = 7;
inline constexpr std::uint8_t kCommandAllKeysEffect1 = 8;
inline constexpr std::uint8_t kCommandKeyColorEffect3 = 9;
inline constexpr std::uint8_t kCommandKeyColorEffect4 = 10;
inline constexpr std::uint8_t kCommandKeyColorEffect5 = 11;
inline constexpr std::uint8_t kCommandAllKeysEffect2 = 12;
inline constexpr std::uint8_t kCommandReselectProfile = 17;  // the Basso's only
inline constexpr std::uint8_t kCommandKeyClear = 64;
inline constexpr std::uint8_t kCommandTimedKeyColor = 129;
inline constexpr std::uint8_t kCommandTimedKeyColorEffect1 = 131;
inline constexpr std::uint8_t kCommandTimedKeyColorEffect2 = 133;
inline constexpr std::uint8_t kCommandTimedKeyEffect1 = 135;
inline constexpr std::uint8_t kCommandTimedKeyColorEffect3 = 137;
inline constexpr std::uint8_t kCommandTimedKeyColorEffect4 = 138;
inline constexpr std::uint8_t kCommandTimedKeyColorEffect5 = 139;
inline constexpr std::uint8_t kCommandTimedKeyClear = 192;
inline constexpr std::uint8_t kCommandCommit = 255;

// The Alto's commands: its lighting, two reads that answer data, three that
// the keyboard does not answer, the credits list, the firmware update.
inline constexpr std::uint8_t kCommandAltoLighting = 40;
inline constexpr std::uint8_t kCommandAltoRead1 = 41;
inline constexpr std::uint8_t kCommandAltoRead2 = 42;
inline constexpr std::uint8_t kCommandAltoSend1 = 43;
inline constexpr std::uint8_t kCommandAltoSend2 = 44;
inline constexpr std::uint8_t kCommandAltoSend3 = 45;
inline constexpr std::uint8_t kCommandAltoCredits = 46;
inline constexpr std::uint8_t kCommandAltoFirmware = 0xF0;

// The byte a firmware update (command 0xF0) answers with, status StatusResult. Every early stop has
// its own value, so that no failure reads as a completed upload.
enum FirmwareResult : std::uint8_t {
  FirmwareFlashed = 0,        // all 1150 blocks acknowledged
  FirmwareCannotOpen = 1,     // the file cannot be opened for reading
  FirmwareBadPath = 2,        // the path in the request does not match its length byte
  FirmwareBadFile = 3,        // not a valid Intel HEX file; nothing was sent
  FirmwareHeaderRefused = 4,  // the keyboard did not acknowledge the header
  FirmwareBlockRefused = 5,   // a block was not acknowledged; later blocks not sent
  FirmwareKeyboardGone = 6,   // the keyboard went away during the upload
  FirmwareStopping = 7,       // the service began to stop; the upload was abandoned
  FirmwareNoMemory = 255,     // no memory for the path
};

// The largest firmware file a client sends and the service reads: well above
// the largest valid HEX image (64 KiB of data is about 180 KiB of text).
inline constexpr std::size_t kMaxFirmwareFileSize = 4u << 20;

// Little-endian field access shared by the builders, the drivers and clients.
inline std::uint16_t ReadLe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t ReadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void WriteLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void WriteLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The endpoint clients connect to: HALCY_PIPE when set, else the platform's
// default (/run/halcy/halcy_pipe; \\.\PIPE\halcy_pipe).
std::string DefaultPipeEndpoint();

}  // namespace halcy
