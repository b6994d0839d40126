#pragma once
// Where the state file lives and how it is replaced: the platform's part.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace halcy {

// HALCY_STATE_DIR, else systemd's STATE_DIRECTORY, else /var/lib/halcy
// (Windows: HALCY_STATE_DIR, else %ProgramData%\Halcy).
std::filesystem::path DefaultStateDirectory();

// A state file larger than this is not read.
inline constexpr std::size_t kMaxStateFileSize = 64u << 20;

// Why the folder may not hold the state file, or empty when it may. Linux:
// it must be a directory (not a link) owned by the service's account or
// root that nobody else may write to, so nobody else can plant files in it.
std::string StateDirectoryProblem(const std::filesystem::path& directory);

// What reading the state file found.
struct StateFileContents {
  enum class Outcome { Missing, Read, Unusable } outcome = Outcome::Missing;
  std::string text;
  // For Unusable: what the file is instead, for the log.
  std::string reason;
};
// Reads `path` only if it is a regular file of at most `maxSize` bytes,
// opened without blocking and without following a link.
StateFileContents ReadStateFile(const std::filesystem::path& path, std::size_t maxSize);

// Replaces `path` with `bytes` so that a crash leaves the old file or the new
// one whole: a temporary file beside it (a stale one removed first, a new one
// made exclusively, never through a link), flushed to disk, then renamed over
// it. 0, or the platform's error code (errno, GetLastError()).
std::uint32_t WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace halcy
