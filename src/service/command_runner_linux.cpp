/*
 * Runs an external command to its end, collecting its standard output through a pipe, and returns
 * 0 only when it exits with status 0.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "service/service_manager_linux.h"

extern char** environ;

namespace halcy {
namespace {

class SpawnCommandRunner : public CommandRunner {
 public:
  std::uint32_t Run(const std::vector<std::string>& argv, std::string* output) override {
    if (argv.empty()) return EINVAL;
    std::vector<char*> args;
    // These pointers borrow argv's strings; the const_cast only satisfies the signature of
    // posix_spawnp.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // The command's standard output is ours to read or to drop, so that only
    // the installer's own messages reach the console.
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes as its
    // standard output survives.
    if (pipe2(fds, O_CLOEXEC) != 0) return static_cast<std::uint32_t>(errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = 0;
    // The error comes back as the return value, not in errno.
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held this write end, the read loop would never see end of file.
    close(fds[1]);
    if (spawned != 0) {
      close(fds[0]);
      return static_cast<std::uint32_t>(spawned);
    }

    std::string text;
    char buffer[512];
    // Drained before waitpid: a child blocked on a full pipe would never exit.
    for (;;) {
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    close(fds[0]);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return static_cast<std::uint32_t>(errno);
    }
    if (output != nullptr) *output = std::move(text);
    // Any other exit status, or death by a signal, becomes EIO; `output` is filled even then.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EIO;
  }
};

}  // namespace

std::unique_ptr<CommandRunner> MakeCommandRunner() {
  return std::make_unique<SpawnCommandRunner>();
}

}  // namespace halcy
