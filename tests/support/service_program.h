#pragma once
// Starts a program, the service above all, as a child process with the
// test's environment and its output in a file.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace halcy::testing {

// `settings` (NAME=value) replace this process's variables of those names;
// the names in `dropped` go too. Standard input is /dev/null; standard output
// and error are appended to `outputPath`. The child's pid, or -1.
inline pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& settings,
                          const std::vector<std::string>& dropped, const std::string& outputPath) {
  auto nameOf = [](const std::string& text) { return text.substr(0, text.find('=')); };
  auto listed = [&](const std::string& name) {
    for (const std::string& setting : settings) {
      if (nameOf(setting) == name) return true;
    }
    for (const std::string& drop : dropped) {
      if (drop == name) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!listed(nameOf(*entry))) env.emplace_back(*entry);
  }
  env.insert(env.end(), settings.begin(), settings.end());
  std::vector<char*> envp;
  for (std::string& text : env) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::string path = program;
  char* argv[] = {path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace halcy::testing
