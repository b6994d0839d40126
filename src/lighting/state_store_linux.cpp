#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "lighting/state_store.h"

namespace halcy {

std::filesystem::path DefaultStateDirectory() {
  if (const char* own = std::getenv("HALCY_STATE_DIR"); own != nullptr && *own != '\0') {
    return own;
  }
  if (const char* systemd = std::getenv("STATE_DIRECTORY");
      systemd != nullptr && *systemd != '\0') {
    // Several directories are separated by colons; ours is the first.
    const std::string list = systemd;
    return list.substr(0, list.find(':'));
  }
  return "/var/lib/halcy";
}

std::uint32_t WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  const std::string temporary = path.string() + ".tmp";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return static_cast<std::uint32_t>(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      close(fd);
      unlink(temporary.c_str());
      return static_cast<std::uint32_t>(e);
    }
    done += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    const int e = errno;
    unlink(temporary.c_str());
    return static_cast<std::uint32_t>(e);
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    const int e = errno;
    unlink(temporary.c_str());
    return static_cast<std::uint32_t>(e);
  }
  // The rename itself reaches the disk with the directory.
  const int dir = open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                       O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return 0;
}

}  // namespace halcy
