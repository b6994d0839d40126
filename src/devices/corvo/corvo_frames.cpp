#include "devices/corvo/corvo_frames.h"

#include <algorithm>

namespace halcy::corvo {

std::uint8_t XorBytes(std::span<const std::uint8_t> bytes) {
  std::uint8_t check = 0;
  for (std::uint8_t b : bytes) check ^= b;
  return check;
}

Frame VersionQueryFrame() {
  Frame frame;
  frame.bytes = {kFrameStart, 0x03, kVersionGroup};
  frame.bytes[3] = XorBytes({frame.bytes.data(), 3});
  frame.length = 4;
  return frame;
}

Frame LightingFrame(std::uint8_t frameCommand, std::initializer_list<std::uint8_t> arguments) {
  Frame frame;
  // Start, length, group and command, then the check byte.
  frame.length = std::min(arguments.size() + 5, kMaxFrameSize);
  frame.bytes[0] = kFrameStart;
  frame.bytes[1] = static_cast<std::uint8_t>(frame.length - 2);
  frame.bytes[2] = kLightingGroup;
  frame.bytes[3] = frameCommand;
  std::copy_n(arguments.begin(), frame.length - 5, frame.bytes.begin() + 4);
  frame.bytes[frame.length - 1] = XorBytes({frame.bytes.data(), frame.length - 1});
  return frame;
}

Frame AllKeysFrame(std::uint8_t effect, const Color& color) {
  return LightingFrame(kFrameAllKeys, {kAllKeys, effect, color[0], color[1], color[2]});
}

Frame KeyEffectFrame(std::uint8_t keyIndex, std::uint8_t effect, const Color& color) {
  return LightingFrame(kFrameKeyEffect, {keyIndex, effect, color[0], color[1], color[2], 0, 0});
}

Frame KeyZeroFrame(std::uint8_t keyIndex) {
  return LightingFrame(kFrameKeyEffect, {keyIndex, 0, 0, 0, 0, 0, 0, 0});
}

Frame KeyDurationFrame(std::uint8_t keyIndex, std::uint8_t effect, const Color& color,
                       std::uint16_t durationMs, std::uint8_t parameter) {
  // The one big-endian field of the protocol.
  return LightingFrame(kFrameKeyDuration, {keyIndex, effect, color[0], color[1], color[2],
                                           static_cast<std::uint8_t>(durationMs >> 8),
                                           static_cast<std::uint8_t>(durationMs), parameter});
}

Frame Frame05() { return LightingFrame(kFrame05, {0, 0}); }

Frame ColorOnlyFrame(const Color& color) {
  return LightingFrame(kFrameColorOnly, {color[0], color[1], color[2]});
}

Frame KeyColorFrame(std::uint8_t keyIndex, std::uint8_t effect, const Color& color) {
  return LightingFrame(kFrameKeyColor, {keyIndex, effect, color[0], color[1], color[2]});
}

Frame Frame0A() { return LightingFrame(kFrame0A, {}); }

namespace {

bool IsBlank(std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The decimal number at the start of `text`, as a C run time would read it
// (blanks, a sign, digits), kept to its low 8 bits; 0 without digits.
std::uint8_t ReadNumber(std::span<const std::uint8_t> text) {
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Arithmetic modulo 256 gives the low 8 bits of any number of digits.
  std::uint8_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = static_cast<std::uint8_t>(value * 10 + (text[i] - '0'));
  }
  return negative ? static_cast<std::uint8_t>(-value) : value;
}

// Index of the last "V" in text[0, end), or end when there is none.
std::size_t LastV(std::span<const std::uint8_t> text, std::size_t end) {
  for (std::size_t i = end; i > 0; --i) {
    if (text[i - 1] == 'V') return i - 1;
  }
  return end;
}

}  // namespace

bool ParseVersionText(std::span<const std::uint8_t> text, std::uint8_t& first,
                      std::uint8_t& second) {
  const auto slash = std::find(text.begin(), text.end(), '/');
  if (slash == text.end() || slash + 1 == text.end()) return false;
  const std::size_t slashAt = static_cast<std::size_t>(slash - text.begin());
  const std::size_t firstV = LastV(text, slashAt);
  if (firstV == slashAt) return false;
  const std::size_t lastV = LastV(text, text.size());
  // The first number ends at the "/", the second at the end of the text.
  first = ReadNumber(text.subspan(firstV + 1, slashAt - firstV - 1));
  second = ReadNumber(text.subspan(lastV + 1));
  return true;
}

}  // namespace halcy::corvo
