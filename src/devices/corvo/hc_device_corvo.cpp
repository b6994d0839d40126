/*
 * Drives a keyboard whose request frames travel in 8-byte HID feature reports. HandleRequest gives
 * the command table to Dispatch; a row's handler builds a frame and passes it through Exchange to
 * ExchangeFrame, which cuts it up, sends it and, where a reply is awaited, gathers and checks that
 * reply. One deadline_ per exchange bounds the reports in both directions, and outOfStep_ carries
 * a broken send over to the next exchange. primaryColors lets later commands light a key without
 * naming a colour. Open comes first, as it obtains the handles.
 */
#include "devices/corvo/hc_device_corvo.h"

#include <algorithm>

#include "devices/hid_errors.h"

namespace halcy {

using corvo::Color;
using corvo::Frame;

namespace {

// Key code to key index; 255 where the code has no key.
constexpr std::array<std::uint8_t, 112> kKeyMap = {
    255, 5,   17,  23,  29,  35,  41,  47,  53,  59, 65,  71,  77,  83,  89,  95,  //
    101, 127, 128, 129, 4,   10,  16,  22,  28,  34, 40,  46,  52,  58,  64,  70,  //
    76,  82,  88,  94,  100, 106, 112, 118, 124, 3,  9,   15,  21,  27,  33,  39,  //
    45,  51,  57,  63,  69,  75,  81,  87,  93,  99, 105, 111, 117, 123, 2,   8,   //
    14,  20,  26,  32,  38,  44,  50,  56,  62,  68, 80,  104, 110, 116, 1,   13,  //
    19,  25,  31,  37,  43,  49,  55,  61,  67,  79, 91,  103, 109, 115, 122, 0,   //
    6,   12,  36,  60,  66,  72,  78,  84,  90,  96, 102, 114, 126, 130, 7,   81,  //
};

// The key that also takes frame 0x06 when command 1 colours it.
constexpr std::uint8_t kColorOnlyKey = 130;

// Effect codes the commands place in their frames.
constexpr std::uint8_t kEffect00 = 0x00;
constexpr std::uint8_t kEffect01 = 0x01;
constexpr std::uint8_t kEffect08 = 0x08;
constexpr std::uint8_t kEffect0B = 0x0B;
constexpr std::uint8_t kEffect11 = 0x11;
constexpr std::uint8_t kEffect14 = 0x14;
constexpr std::uint8_t kEffect1E = 0x1E;
constexpr std::uint8_t kEffect1F = 0x1F;
constexpr std::uint8_t kEffect21 = 0x21;

Color ColorAt(const PipeRequest& request, std::size_t offset) {
  return {request.At(offset), request.At(offset + 1), request.At(offset + 2)};
}
Color KeyColor(const PipeRequest& request) { return ColorAt(request, 8); }
Color AllColor(const PipeRequest& request) { return ColorAt(request, 7); }

// Durations travel in 16 bits; larger products keep their low bits.
std::uint16_t Seconds(std::uint8_t count) { return static_cast<std::uint16_t>(count * 1000); }

}  // namespace

// The base constructor for a single record is used, so reading and writing share one handle.
HCDeviceCorvo::HCDeviceCorvo(const hid_device_info& record, std::uint32_t id,
                             const DriverSettings& settings)
    : HCDevice(record, id, DeviceTypeCorvo), exchangeTimeout_(settings.corvoExchangeTimeout) {}

HCDeviceCorvo::~HCDeviceCorvo() = default;

// Codes past the 112 table entries give kNoKey, while code 0 reads 255 from the table itself. Code
// 109, for example, gives index 130, the key that also takes the colour-only frame.
std::uint8_t HCDeviceCorvo::KeyIndex(std::uint8_t keyCode) const {
  return keyCode < kKeyMap.size() ? kKeyMap[keyCode] : kNoKey;
}

bool HCDeviceCorvo::Open() {
  // The result says nothing here: with one interface OpenHandles returns true even when the open
  // failed, so writeDevice is tested instead.
  OpenHandles();
  isOpen = true;
  // Without a handle the scan finds no writeDevice and drops the device.
  if (writeDevice == nullptr) return true;
  return QueryVersion() == 0;
}

// deadline_ is set by ExchangeFrame alone, so the report methods are only usable inside an
// exchange. The steady clock keeps changes of the system time from moving the bound.
bool HCDeviceCorvo::Expired() const { return Clock::now() >= deadline_; }

int HCDeviceCorvo::SendReport(const std::array<std::uint8_t, corvo::kReportSize>& report) {
  if (Expired()) return -1;
  // NoteFailure judges the system error, so one left by an earlier call must not still be there.
  ClearSystemError();
  if (hid_send_feature_report(writeDevice, report.data(), report.size()) < 0) {
    NoteFailure();
    return -1;
  }
  // Either condition gives -1, as ?: binds more loosely than ||. A report that went out but
  // finished after the deadline therefore counts as failed too.
  return HandleHasError(writeDevice) || Expired() ? -1 : 0;
}

// Each report carries up to seven frame bytes behind the report id. A 13-byte frame goes out as 7
// and 6 bytes, the 4-byte version query as a single report; the unused tail stays zero.
int HCDeviceCorvo::SendFrameReports(std::span<const std::uint8_t> frame) {
  for (std::size_t offset = 0; offset < frame.size(); offset += corvo::kFrameBytesPerReport) {
    std::array<std::uint8_t, corvo::kReportSize> report{corvo::kReportId};
    const std::size_t count = std::min(corvo::kFrameBytesPerReport, frame.size() - offset);
    std::copy_n(frame.begin() + offset, count, report.begin() + 1);
    // Whether the keyboard took this report is not known: it may now hold
    // part of a frame that would spoil the next one.
    if (SendReport(report) != 0) {
      outOfStep_ = true;
      return -1;
    }
  }
  return 0;
}

int HCDeviceCorvo::FetchReport(std::array<std::uint8_t, corvo::kReportSize>& report) {
  // hidapi expects the report id in the first byte of the buffer; the zeros after it also clear
  // what the caller had there.
  report = {corvo::kReportId};
  if (Expired()) return -1;
  ClearSystemError();
  if (hid_get_feature_report(readDevice, report.data(), report.size()) < 0) {
    NoteFailure();
    return -1;
  }
  return HandleHasError(readDevice) || Expired() ? -1 : 0;
}

// Reports are stored whole, first byte included, so the reply's start byte lands in reply[0]. The
// total is unknown until the first report brings the length byte: a length of 12 means 14 bytes,
// hence a second report and 16 bytes stored.
int HCDeviceCorvo::CollectReply(ReplyArea& reply) {
  std::size_t received = 0;
  std::size_t expected = corvo::kReportSize;
  while (received < expected) {
    std::array<std::uint8_t, corvo::kReportSize> report;
    if (FetchReport(report) != 0) return -1;
    std::copy(report.begin(), report.end(), reply.begin() + received);
    received += report.size();
    if (received == corvo::kReportSize) {
      // A reply that would run past the area fails here, before it is fetched.
      expected = static_cast<std::size_t>(reply[1]) + 2;
      // The area is a multiple of the report size, so whole reports never overrun it once this
      // holds. A length of 254 needs exactly 256 bytes and passes; 255 needs 257 and fails.
      if (expected > reply.size()) return -1;
    }
  }
  return 0;
}

void HCDeviceCorvo::Resynchronise() {
  // One report of zeros completes any frame the keyboard holds part of (the
  // longest frame leaves six bytes to come) or is refused as junk; either way
  // the keyboard answers it with a rejection, fetched and thrown away.
  const std::array<std::uint8_t, corvo::kReportSize> filler{corvo::kReportId};
  std::array<std::uint8_t, corvo::kReportSize> answer;
  // A successful send is enough to clear the flag, whatever the fetch returns. If the send fails,
  // the flag stays set and the next exchange tries again.
  if (SendReport(filler) == 0) {
    FetchReport(answer);
    outOfStep_ = false;
  }
}

int HCDeviceCorvo::ExchangeFrame(std::span<const std::uint8_t> frame, ReplyArea* reply) {
  if (reply != nullptr) reply->fill(0);
  // At least three bytes are needed because frame[2], the group, is what the reply must echo.
  if (writeDevice == nullptr || readDevice == nullptr || frame.size() < 3 || gone) return -1;
  // The bound covers the whole exchange, a resynchronisation included, and is not renewed for each
  // report.
  deadline_ = Clock::now() + exchangeTimeout_;
  if (outOfStep_) Resynchronise();
  // While the keyboard is still out of step the new frame is not sent, since its bytes could be
  // taken as the rest of the old one.
  if (outOfStep_ || SendFrameReports(frame) != 0) return -1;
  // Without a reply area, success means only that the reports were sent.
  if (reply == nullptr) return 0;
  if (CollectReply(*reply) != 0) return -1;
  return CheckReply(*reply, frame[2]) ? 0 : -1;
}

bool HCDeviceCorvo::CheckReply(std::span<const std::uint8_t> reply, std::uint8_t expectedGroup) {
  if (reply.size() < 2) return false;
  const std::size_t length = reply[1];
  // Start, length, echo and status come before the check byte.
  if (length < 3 || length + 2 > reply.size()) return false;
  // The length leaves out the first two bytes but counts the check byte, which therefore sits at
  // length + 1 and covers everything before it. The shortest accepted reply for group 0x78 is ED
  // 03 78 00 96, where 96 is the XOR of the first four bytes.
  return reply[0] == corvo::kReplyStart && reply[2] == expectedGroup && reply[3] == 0x00 &&
         corvo::XorBytes(reply.first(length + 1)) == reply[length + 1];
}

int HCDeviceCorvo::QueryVersion() {
  ReplyArea reply;
  if (ExchangeFrame(corvo::VersionQueryFrame().Span(), &reply) != 0) return -1;
  const std::size_t length = reply[1];
  std::uint8_t first = 0;
  std::uint8_t second = 0;
  // The text starts after start, length, echo and status; length - 3 drops echo, status and check.
  // CheckReply has ensured a length of at least 3, so this cannot wrap. "V12/V34" yields 12 and
  // 34. On failure versionBytes keeps its old values.
  if (!corvo::ParseVersionText({reply.data() + 4, length - 3}, first, second)) return -1;
  versionBytes[0] = first;
  versionBytes[1] = second;
  return 0;
}

int HCDeviceCorvo::Exchange(const Frame& frame) {
  // Byte 3 is the command only in lighting frames. In the version query it is the check byte, so
  // QueryVersion calls ExchangeFrame directly.
  if (frame.bytes[3] == corvo::kFrameKeyColor) return ExchangeFrame(frame.Span(), nullptr);
  ReplyArea reply;
  return ExchangeFrame(frame.Span(), &reply);
}

int HCDeviceCorvo::SetKeyColor(std::uint8_t c1, std::uint8_t c2, std::uint8_t c3,
                               std::uint8_t keyIndex) {
  // This method can be called without going through KeyIndex, and an index such as 255 would write
  // past primaryColors.
  if (keyIndex >= kKeyIndexCount) return -1;
  const Color color{c1, c2, c3};
  // Stored before anything is sent, so the colour is kept even when the frame fails.
  primaryColors[keyIndex] = color;
  // The result is dropped: only the key colour frame below decides whether the command succeeded.
  if (keyIndex == kColorOnlyKey) Exchange(corvo::ColorOnlyFrame(color));
  return Exchange(corvo::KeyColorFrame(keyIndex, kEffect01, color));
}

// The number in each row is the shortest request its handler can read: 11 for a colour ending at
// byte 10, 12 when byte 11 is used as well. The lambdas capture nothing, which lets them convert
// to the plain function pointers of Handler.
std::span<const HCDeviceCorvo::Row> HCDeviceCorvo::Commands() {
  // k is the key index of byte 7; a per-key colour is bytes 8-10, an
  // all-keys colour bytes 7-9. Only frame 0x08 awaits no reply. The base
  // answers command 47.
  using D = HCDeviceCorvo;
  using R = const PipeRequest&;
  static constexpr Row kCommands[] = {
      {kCommandIdentify, Accepts::Query, Scope::Device, 7, nullptr},
      {kCommandKeyColor, Accepts::Command, Scope::Key, 11,
       [](D& d, R r, std::uint8_t k) {
         const Color c = KeyColor(r);
         return d.SetKeyColor(c[0], c[1], c[2], k);
       }},
      {kCommandAllKeysColor, Accepts::Command, Scope::AllKeys, 10,
       [](D& d, R r, std::uint8_t) {
         // Lights the keys without touching primaryColors, so a later effect that uses the stored
         // colour still shows the earlier one.
         return d.Exchange(corvo::AllKeysFrame(kEffect01, AllColor(r)));
       }},
      {kCommandKeyColorEffect1, Accepts::Command, Scope::Key, 11,
       [](D& d, R r, std::uint8_t k) {
         // k indexes the array unchecked; a key code without a key must have been refused before
         // the handler runs.
         d.primaryColors[k] = KeyColor(r);
         return d.Exchange(corvo::KeyColorFrame(k, kEffect1F, d.primaryColors[k]));
       }},
      {kCommandAllKeysColorEffect1, Accepts::Command, Scope::AllKeys, 10,
       [](D& d, R r, std::uint8_t) {
         d.primaryColors.fill(AllColor(r));
         return d.Exchange(corvo::AllKeysFrame(kEffect1F, AllColor(r)));
       }},
      {kCommandKeyColorEffect2, Accepts::Command, Scope::Key, 11,
       [](D& d, R r, std::uint8_t k) {
         d.primaryColors[k] = KeyColor(r);
         return d.Exchange(corvo::KeyColorFrame(k, kEffect08, d.primaryColors[k]));
       }},
      {kCommandAllKeysColorEffect2, Accepts::Command, Scope::AllKeys, 10,
       [](D& d, R r, std::uint8_t) {
         d.primaryColors.fill(AllColor(r));
         return d.Exchange(corvo::AllKeysFrame(kEffect08, AllColor(r)));
       }},
      {kCommandKeyEffect1, Accepts::Command, Scope::Key, 8,
       [](D& d, R, std::uint8_t k) {
         // The request carries no colour, so the stored one is used; it is black until some
         // command has stored one.
         return d.Exchange(corvo::KeyColorFrame(k, kEffect14, d.primaryColors[k]));
       }},
      {kCommandAllKeysEffect1, Accepts::Command, Scope::AllKeys, 7,
       [](D& d, R, std::uint8_t) {
         return d.Exchange(corvo::AllKeysFrame(kEffect14, {0, 0, 0}));
       }},
      {kCommandKeyColorEffect3, Accepts::Command, Scope::Key, 11,
       [](D& d, R r, std::uint8_t k) {
         return d.Exchange(corvo::KeyEffectFrame(k, kEffect11, KeyColor(r)));
       }},
      {kCommandKeyColorEffect4, Accepts::Command, Scope::Key, 11,
       [](D& d, R r, std::uint8_t k) {
         return d.Exchange(corvo::KeyEffectFrame(k, kEffect0B, KeyColor(r)));
       }},
      {kCommandKeyColorEffect5, Accepts::Command, Scope::Key, 11,
       [](D& d, R r, std::uint8_t k) {
         return d.Exchange(corvo::KeyEffectFrame(k, kEffect21, KeyColor(r)));
       }},
      {kCommandAllKeysEffect2, Accepts::Command, Scope::Device, 7,
       [](D& d, R, std::uint8_t) { return d.Exchange(corvo::Frame05()); }},
      // 64 and 192 report their frame's result: a refused clear is a failure.
      {kCommandKeyClear, Accepts::Command, Scope::Key, 8,
       [](D& d, R, std::uint8_t k) { return d.Exchange(corvo::KeyZeroFrame(k)); }},
      {kCommandTimedKeyColor, Accepts::Command, Scope::Key, 12,
       [](D& d, R r, std::uint8_t k) {
         // Byte 11 counts seconds. 65 gives 65000 ms, but 66 wraps to 66000 - 65536 = 464 ms.
         return d.Exchange(
             corvo::KeyDurationFrame(k, kEffect1E, KeyColor(r), Seconds(r.At(11)), 0));
       }},
      {kCommandTimedKeyColorEffect1, Accepts::Command, Scope::Key, 12,
       [](D& d, R r, std::uint8_t k) {
         // The duration is fixed here, and byte 11 travels as the frame's last argument instead.
         return d.Exchange(corvo::KeyDurationFrame(k, kEffect1F, KeyColor(r), 500, r.At(11)));
       }},
      {kCommandTimedKeyColorEffect2, Accepts::Command, Scope::Key, 12,
       [](D& d, R r, std::uint8_t k) {
         return d.Exchange(corvo::KeyDurationFrame(k, kEffect08, KeyColor(r), 1000, r.At(11)));
       }},
      {kCommandTimedKeyEffect1, Accepts::Command, Scope::Key, 9,
       [](D& d, R r, std::uint8_t k) {
         // With no colour in the request, the seconds move up to byte 8.
         return d.Exchange(
             corvo::KeyDurationFrame(k, kEffect14, d.primaryColors[k], Seconds(r.At(8)), 0));
       }},
      {kCommandTimedKeyColorEffect3, Accepts::Command, Scope::Key, 11,
       [](D& d, R r, std::uint8_t k) {
         return d.Exchange(corvo::KeyDurationFrame(k, kEffect11, KeyColor(r), 0, 0));
       }},
      {kCommandTimedKeyColorEffect4, Accepts::Command, Scope::Key, 11,
       [](D& d, R r, std::uint8_t k) {
         return d.Exchange(corvo::KeyDurationFrame(k, kEffect0B, KeyColor(r), 0, 0));
       }},
      {kCommandTimedKeyColorEffect5, Accepts::Command, Scope::Key, 11,
       [](D& d, R r, std::uint8_t k) {
         return d.Exchange(corvo::KeyDurationFrame(k, kEffect21, KeyColor(r), 0, 0));
       }},
      {kCommandTimedKeyClear, Accepts::Command, Scope::Key, 8,
       [](D& d, R, std::uint8_t k) {
         return d.Exchange(corvo::KeyDurationFrame(k, kEffect00, {0, 0, 0}, 0, 0));
       }},
      {kCommandCommit, Accepts::Command, Scope::Device, 7,
       [](D& d, R, std::uint8_t) { return d.Exchange(corvo::Frame0A()); }},
  };
  return kCommands;
}

void HCDeviceCorvo::HandleRequest(const PipeRequest& request, PipeResponse& response) {
  // Nothing is sent for a command we do not know, a request too short for
  // what the command reads, or a key the keyboard does not have.
  static constexpr Refusal kRefusal = {true, StatusFailed};
  Dispatch(Commands(), kRefusal, request, response, [&](const Row& row, std::uint8_t k) {
    return OkOrFailed(row.handler(*this, request, k));
  });
}

}  // namespace halcy
