#pragma once
// The state folder on Windows: only SYSTEM, Administrators and the service's
// own SID may write in it, so no user can plant or block the state file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "wire/service_sid.h"

namespace halcy {

// The folder's security descriptor in SDDL: a protected DACL granting full
// control to SYSTEM, Administrators and the service SID of `serviceName`,
// inherited by what is made in it; empty when the SID cannot be derived.
std::wstring StateFolderSddl(std::wstring_view serviceName);

// Creates `folder` with a protected DACL (full control for SYSTEM,
// Administrators and the service SID of `serviceName`, inherited by what is
// made in it, nothing from the parent), or gives an existing folder that
// DACL. 0, or the error code; ERROR_ACCESS_DENIED for a folder someone else
// made (another owner) or a link to elsewhere, which is left as it is.
std::uint32_t PrepareStateFolder(const std::filesystem::path& folder,
                                 std::wstring_view serviceName);

}  // namespace halcy
