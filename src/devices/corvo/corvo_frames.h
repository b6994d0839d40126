#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace halcy::corvo {

inline constexpr std::uint8_t kFrameStart = 0xEA;
inline constexpr std::uint8_t kReplyStart = 0xED;
inline constexpr std::uint8_t kLightingGroup = 0x78;
inline constexpr std::uint8_t kVersionGroup = 0xB0;
inline constexpr std::uint8_t kAllKeys = 0xFF;

// Frame commands of the lighting group.
inline constexpr std::uint8_t kFrameAllKeys = 0x01;
inline constexpr std::uint8_t kFrameKeyEffect = 0x03;
inline constexpr std::uint8_t kFrameKeyDuration = 0x04;
inline constexpr std::uint8_t kFrame05 = 0x05;
inline constexpr std::uint8_t kFrameColorOnly = 0x06;
inline constexpr std::uint8_t kFrameKeyColor = 0x08;
inline constexpr std::uint8_t kFrame0A = 0x0A;

// Feature reports: a report id, then seven frame bytes.
inline constexpr std::uint8_t kReportId = 0x01;
inline constexpr std::size_t kReportSize = 8;
inline constexpr std::size_t kFrameBytesPerReport = kReportSize - 1;

// The longest frame of the catalogue.
inline constexpr std::size_t kMaxFrameSize = 13;

using Color = std::array<std::uint8_t, 3>;

// One request frame, start byte to check byte.
struct Frame {
  std::array<std::uint8_t, kMaxFrameSize> bytes{};
  std::size_t length = 0;

  std::span<const std::uint8_t> Span() const { return {bytes.data(), length}; }
};

std::uint8_t XorBytes(std::span<const std::uint8_t> bytes);

// The one frame whose length byte does not count its own bytes.
Frame VersionQueryFrame();
// A lighting frame: start, length, group, frame command, arguments, check.
Frame LightingFrame(std::uint8_t frameCommand, std::initializer_list<std::uint8_t> arguments);

Frame AllKeysFrame(std::uint8_t effect, const Color& color);
// Frame 0x03, 12-byte form.
Frame KeyEffectFrame(std::uint8_t keyIndex, std::uint8_t effect, const Color& color);
// Frame 0x03, 13-byte form: the key and seven zeros.
Frame KeyZeroFrame(std::uint8_t keyIndex);
Frame KeyDurationFrame(std::uint8_t keyIndex, std::uint8_t effect, const Color& color,
                       std::uint16_t durationMs, std::uint8_t parameter);
Frame Frame05();
Frame ColorOnlyFrame(const Color& color);
Frame KeyColorFrame(std::uint8_t keyIndex, std::uint8_t effect, const Color& color);
Frame Frame0A();

// Reads the two version numbers out of the keyboard's version text: the
// number after the last "V" before the first "/", and the number after the
// last "V" of the text. False when the text has no "/" with something after
// it, or no "V" before that "/".
bool ParseVersionText(std::span<const std::uint8_t> text, std::uint8_t& first,
                      std::uint8_t& second);

}  // namespace halcy::corvo
