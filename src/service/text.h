#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halcy {

// The service host works in wide characters; the Linux edges speak UTF-8.
// Bytes that are not UTF-8 survive the round trip (as U+DC80..U+DCFF), so a
// file name is never changed by passing through a wide string.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view text);

// An error code as "0x%08lx" writes it: 0x and eight lower-case digits.
std::wstring Hex8(std::uint32_t code);

// Compares letters without regard to case; only ASCII letters fold, so the
// result does not depend on the locale.
bool EqualsIgnoringCase(std::wstring_view a, std::wstring_view b);

}  // namespace halcy
