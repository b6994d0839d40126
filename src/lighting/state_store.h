#pragma once
// Where the state file lives and how it is replaced: the platform's part.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace halcy {

// HALCY_STATE_DIR, else systemd's STATE_DIRECTORY, else /var/lib/halcy
// (Windows: HALCY_STATE_DIR, else %ProgramData%\Halcy).
std::filesystem::path DefaultStateDirectory();

// Replaces `path` with `bytes` so that a crash leaves the old file or the new
// one whole: a temporary file beside it, flushed to disk, then renamed over
// it. 0, or the platform's error code (errno, GetLastError()).
std::uint32_t WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace halcy
