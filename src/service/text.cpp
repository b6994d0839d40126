/*
 * Formats error codes and compares text without the C library's locale-dependent functions.
 */
#include "service/text.h"

namespace halcy {

std::wstring Hex8(std::uint32_t code) {
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring out = L"0x00000000";
  // Fills from the right: the lowest four bits land at index 9, the highest at index 2.
  for (int i = 0; i < 8; ++i) out[9 - i] = kDigits[(code >> (4 * i)) & 0xF];
  return out;
}

bool EqualsIgnoringCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace halcy
