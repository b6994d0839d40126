#pragma once
// What travels on the service's socket (named pipe on Windows), byte for
// byte: the one place the service, the drivers and the clients take it from.
// The values applications see are those of the public halcy/wire.h.

#include <cstddef>
#include <cstdint>
#include <string>

#include "halcy/wire.h"

namespace halcy {

enum RequestKind : std::uint16_t {
  Query = HALCY_KIND_QUERY,
  Command = HALCY_KIND_COMMAND,
};

enum Status : std::uint8_t {
  StatusOk = HALCY_STATUS_OK,
  StatusResult = HALCY_STATUS_RESULT,
  StatusFailed = HALCY_STATUS_FAILED,
  StatusDone = HALCY_STATUS_DONE,
  StatusData = HALCY_STATUS_DATA,
  StatusDeviceError = HALCY_STATUS_DEVICE_ERROR,
  // Only in the refusal record below.
  StatusNotAllowed = 13,
};

// Sent unasked to a client the service does not admit (Linux: neither in the
// users' group nor at the local seat), right before the connection is
// closed: a reply header with device id 0, product id 0 and StatusNotAllowed,
// then one byte saying why.
enum NotAllowedReason : std::uint8_t {
  NotAllowedNoSeat = 1,     // no session on a seat of this machine
  NotAllowedRemote = 2,     // a session from another machine
  NotAllowedInactive = 3,   // a session not in the foreground of its seat
  NotAllowedOtherUser = 4,  // inside another user's session (su, sudo)
};
inline constexpr std::size_t kNotAllowedRecordSize = 8;

// Header: kind (2), device id (4), then the command byte in a request or the
// status byte in a reply.
inline constexpr std::size_t kHeaderSize = HALCY_WIRE_HEADER_SIZE;
// The pipe instance's request and reply areas.
inline constexpr std::size_t kMessageAreaSize = HALCY_WIRE_MESSAGE_MAX;

// Commands every keyboard or the service itself answers.
inline constexpr std::uint8_t kCommandDeviceInfoList = HALCY_COMMAND_DEVICE_INFO_LIST;
inline constexpr std::uint8_t kCommandServiceVersion = HALCY_COMMAND_SERVICE_VERSION;
// Clears the lighting the service remembers for the keyboard of the request's
// device id; no model uses this number.
inline constexpr std::uint8_t kCommandForgetLighting = HALCY_COMMAND_FORGET_LIGHTING;
// Reads the lighting the service remembers for the keyboard of the request's
// device id: StatusData with four bytes per coloured key (code, then the
// colour's three bytes) in layout order; StatusFailed for no such keyboard.
// No model uses this number; nothing is sent to the keyboard.
inline constexpr std::uint8_t kCommandShowLighting = 16;
inline constexpr std::size_t kShownKeySize = 4;
inline constexpr std::uint8_t kCommandIdentify = HALCY_COMMAND_IDENTIFY;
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
inline constexpr std::uint8_t kCommandKeyColor = HALCY_COMMAND_KEY_COLOR;
inline constexpr std::uint8_t kCommandAllKeysColor = HALCY_COMMAND_ALL_KEYS_COLOR;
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
inline constexpr std::uint8_t kCommandCommit = HALCY_COMMAND_COMMIT;

// The Alto's commands: its lighting, two reads that answer data, three that
// the keyboard does not answer, the credits list, the firmware update.
inline constexpr std::uint8_t kCommandAltoLighting = HALCY_COMMAND_ALTO_LIGHTING;
inline constexpr std::uint8_t kCommandAltoRead1 = 41;
inline constexpr std::uint8_t kCommandAltoRead2 = 42;
inline constexpr std::uint8_t kCommandAltoSend1 = 43;
inline constexpr std::uint8_t kCommandAltoSend2 = 44;
inline constexpr std::uint8_t kCommandAltoSend3 = 45;
inline constexpr std::uint8_t kCommandAltoCredits = 46;
inline constexpr std::uint8_t kCommandAltoFirmware = HALCY_COMMAND_ALTO_FIRMWARE;
// Windows: one part of the firmware file the client's next request (0xF0)
// names, so that the service reads the file with the client's rights
// without acting as the client. Answered by the pipe server itself.
inline constexpr std::uint8_t kCommandFirmwarePart = 0xF1;

// The byte a firmware update (command 0xF0) answers with, status StatusResult. Every early stop has
// its own value, so that no failure reads as a completed upload.
enum FirmwareResult : std::uint8_t {
  FirmwareFlashed = HALCY_FIRMWARE_FLASHED,         // all 1150 blocks acknowledged
  FirmwareCannotOpen = HALCY_FIRMWARE_CANNOT_OPEN,  // the file cannot be opened for reading
  FirmwareBadPath =
      HALCY_FIRMWARE_BAD_PATH,  // the path in the request does not match its length byte
  FirmwareBadFile = HALCY_FIRMWARE_BAD_FILE,  // not a valid Intel HEX file; nothing was sent
  FirmwareHeaderRefused =
      HALCY_FIRMWARE_HEADER_REFUSED,  // the keyboard did not acknowledge the header
  FirmwareBlockRefused =
      HALCY_FIRMWARE_BLOCK_REFUSED,  // a block was not acknowledged; later blocks not sent
  FirmwareKeyboardGone = HALCY_FIRMWARE_KEYBOARD_GONE,  // the keyboard went away during the upload
  FirmwareStopping =
      HALCY_FIRMWARE_STOPPING,  // the service began to stop; the upload was abandoned
  FirmwareNoMemory = HALCY_FIRMWARE_NO_MEMORY,  // no memory for the path
};

// The largest firmware file a client sends and the service reads: well above
// the largest valid HEX image (64 KiB of data is about 180 KiB of text).
inline constexpr std::size_t kMaxFirmwareFileSize = HALCY_FIRMWARE_FILE_MAX;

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

// Windows: the access a client opens the pipe with, FILE_GENERIC_READ |
// FILE_WRITE_DATA, exactly what the pipe grants interactive users; asking
// more (GENERIC_WRITE holds FILE_CREATE_PIPE_INSTANCE) is refused to them.
inline constexpr std::uint32_t kPipeClientAccess = 0x0012008B;

// The endpoint clients connect to: HALCY_PIPE when set, else the platform's
// default (/run/halcy/halcy_pipe; \\.\PIPE\halcy_pipe).
std::string DefaultPipeEndpoint();

}  // namespace halcy
