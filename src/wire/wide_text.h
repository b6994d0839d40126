#pragma once

#include <string>
#include <string_view>

namespace halcy {

// UTF-8 to wide characters and back, for whatever crosses into a wide API:
// the service host, pipe names, file names. Bytes that are not UTF-8 survive
// the round trip (as U+DC80..U+DCFF), so a file name is never changed by
// passing through a wide string.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view text);

}  // namespace halcy
