/*
 * Finds the state folder, checks who may write to it, and reads and replaces the state file with
 * POSIX calls. Folder and file are opened first and then examined through the descriptor, so the
 * checks apply to the very object that was opened, whatever happens to the path meanwhile.
 * Failures come back as text for the log or as an errno value.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lighting/state_store.h"

namespace halcy {

std::filesystem::path DefaultStateDirectory() {
  // A variable set to the empty string counts as unset.
  if (const char* own = std::getenv("HALCY_STATE_DIR"); own != nullptr && *own != '\0') {
    return own;
  }
  if (const char* systemd = std::getenv("STATE_DIRECTORY");
      systemd != nullptr && *systemd != '\0') {
    // Several directories are separated by colons; ours is the first.
    const std::string list = systemd;
    // "/a:/b" gives "/a"; without a colon find returns npos and the whole value is taken.
    return list.substr(0, list.find(':'));
  }
  return "/var/lib/halcy";
}

namespace {

// Owns one descriptor and closes it on every return path. A negative value, from a failed open, is
// held but not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// A bare file name has no parent path, and open needs a name, so "." stands for the current
// directory.
std::string DirectoryOf(const std::filesystem::path& path) {
  return path.parent_path().empty() ? "." : path.parent_path().string();
}

std::string TypeName(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

std::string StateDirectoryProblem(const std::filesystem::path& directory) {
  const std::string text = directory.string();
  // O_NOFOLLOW refuses a link only in the last component of the path; links further up are still
  // followed.
  Fd dir(open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.Get() < 0)
    return text + ": not a directory the state file may be kept in (" + std::strerror(errno) + ")";
  struct stat info {};
  if (fstat(dir.Get(), &info) != 0) return text + ": " + std::strerror(errno);
  if (info.st_uid != geteuid() && info.st_uid != 0) {
    return text + ": owned by uid " + std::to_string(info.st_uid) + ", not by the service";
  }
  // Tests the group and other write bits: mode 0775 is refused, 0755 passes.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return text + ": writable by others";
  return {};
}

StateFileContents ReadStateFile(const std::filesystem::path& path, std::size_t maxSize) {
  StateFileContents contents;
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here before its type could be
  // checked.
  Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (fd.Get() < 0) {
    if (errno == ENOENT) return contents;
    contents.outcome = StateFileContents::Outcome::Unusable;
    struct stat link {};
    // With O_NOFOLLOW a link fails with ELOOP; lstat then looks at the link itself so that the log
    // can name it.
    contents.reason = errno == ELOOP && lstat(path.c_str(), &link) == 0 ? TypeName(link.st_mode)
                                                                        : std::strerror(errno);
    return contents;
  }
  // Unusable from here on, so each early return below needs to set only the reason.
  contents.outcome = StateFileContents::Outcome::Unusable;
  struct stat info {};
  if (fstat(fd.Get(), &info) != 0) {
    contents.reason = std::strerror(errno);
    return contents;
  }
  if (!S_ISREG(info.st_mode)) {
    contents.reason = TypeName(info.st_mode);
    return contents;
  }
  // The sign is tested before the cast, which would turn a negative size into a huge one. The
  // limit is applied before any memory is allocated.
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > maxSize) {
    contents.reason = "larger than " + std::to_string(maxSize) + " bytes";
    return contents;
  }
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    const ssize_t n = read(fd.Get(), text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      contents.reason = std::strerror(errno);
      return contents;
    }
    // The file became shorter after fstat; what was read so far is kept and the text cut to it.
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  text.resize(have);
  contents.outcome = StateFileContents::Outcome::Read;
  contents.text = std::move(text);
  return contents;
}

std::uint32_t WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  // The calls below work relative to this descriptor, so the temporary file and its target stay in
  // one directory even if the path is renamed.
  Fd dir(open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.Get() < 0) return static_cast<std::uint32_t>(errno);
  const std::string name = path.filename().string();
  const std::string temporary = name + ".tmp";
  // Left by a write that did not finish, or planted: removed, never followed.
  if (unlinkat(dir.Get(), temporary.c_str(), 0) != 0 && errno != ENOENT) {
    return static_cast<std::uint32_t>(errno);
  }
  const int fd = openat(dir.Get(), temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return static_cast<std::uint32_t>(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close and unlinkat can overwrite it. A write of 0 bytes sets no
      // errno, so EIO stands in and the caller does not see success.
      const int e = n < 0 ? errno : EIO;
      close(fd);
      unlinkat(dir.Get(), temporary.c_str(), 0);
      return static_cast<std::uint32_t>(e);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (fsync(fd) != 0 || close(fd) != 0) {
    const int e = errno;
    unlinkat(dir.Get(), temporary.c_str(), 0);
    return static_cast<std::uint32_t>(e);
  }
  if (renameat(dir.Get(), temporary.c_str(), dir.Get(), name.c_str()) != 0) {
    const int e = errno;
    unlinkat(dir.Get(), temporary.c_str(), 0);
    return static_cast<std::uint32_t>(e);
  }
  // The rename itself reaches the disk with the directory.
  fsync(dir.Get());
  return 0;
}

}  // namespace halcy
