#pragma once
// Windows: the service's own SID, which the pipe and the state folder grant
// instead of an account many services share.

#include <string>
#include <string_view>

namespace halcy {

// "NT SERVICE\<name>" as a string (S-1-5-80-...): the SHA-1 of the
// upper-cased name in UTF-16LE as five sub-authorities, derived from the name
// alone as Windows derives it, so it is known before the service is installed
// and where the account cannot be looked up. Empty when it cannot be computed.
std::wstring ServiceSidText(std::wstring_view serviceName);

}  // namespace halcy
