#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wire/wide_text.h"

namespace halcy {

// An error code as "0x%08lx" writes it: 0x and eight lower-case digits.
std::wstring Hex8(std::uint32_t code);

// Compares letters without regard to case; only ASCII letters fold, so the
// result does not depend on the locale.
bool EqualsIgnoringCase(std::wstring_view a, std::wstring_view b);

}  // namespace halcy
