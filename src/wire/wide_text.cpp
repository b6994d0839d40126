/*
 * Converts between UTF-8 and wide text one code point at a time, for wide characters of two or
 * four bytes. Widen decodes each well-formed sequence and maps each byte that belongs to none to a
 * code point in a reserved range of low surrogates. Narrow joins surrogate pairs and turns the
 * reserved code points back into their single bytes. The round trip holds because the decoder
 * refuses encoded surrogates, so valid input never yields a reserved value.
 */
#include "wire/wide_text.h"

namespace halcy {
namespace {

// Stands for byte 0x80; byte 0xFF becomes 0xDCFF. Bytes below 0x80 are valid by themselves and
// need no escape.
constexpr char32_t kEscapeBase = 0xDC80;

void AppendCodePoint(std::wstring& out, char32_t cp) {
  if constexpr (sizeof(wchar_t) == 2) {
    // Splits into a surrogate pair: U+1F600 less 0x10000 is 0xF600, which gives 0xD83D and 0xDE00.
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
      return;
    }
  }
  out.push_back(static_cast<wchar_t>(cp));
}

void AppendUtf8(std::string& out, char32_t cp) {
  // Must come first, or the three-byte branch would encode the escape instead of restoring the
  // byte.
  if (cp >= kEscapeBase && cp <= kEscapeBase + 0x7F) {
    out.push_back(static_cast<char>(cp - kEscapeBase + 0x80));
  } else if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed sequence starting at `s[i]`, or 0.
std::size_t SequenceLength(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t length = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (C0 80 decodes to 0, below the minimum 0x80), values past Unicode's end
  // and surrogates. ED B2 80 would decode to U+DC80, the escape of byte 0x80, so it is escaped
  // byte by byte instead.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::wstring Widen(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    const std::size_t length = SequenceLength(utf8, i, cp);
    if (length == 0) {
      // Only bytes from 0x80 up get here, so the subtraction cannot go negative. One byte is
      // consumed and the next is tried afresh: E2 82 41 becomes U+DCE2, U+DC82 and "A".
      AppendCodePoint(out, kEscapeBase + (static_cast<unsigned char>(utf8[i]) - 0x80));
      ++i;
    } else {
      AppendCodePoint(out, cp);
      i += length;
    }
  }
  return out;
}

std::string Narrow(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = static_cast<char32_t>(text[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size()) {
        const auto low = static_cast<char32_t>(text[i + 1]);
        if (low >= 0xDC00 && low < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        }
      }
    }
    // Lone surrogates outside the escape range have no UTF-8 form and become U+FFFD, as do values
    // past U+10FFFF.
    if (cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF && !(cp >= kEscapeBase && cp <= kEscapeBase + 0x7F))) {
      cp = 0xFFFD;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

}  // namespace halcy
