/*
 * Launches a dbus-daemon on a socket in a fresh temporary folder and opens sd-bus connections to
 * it. PrivateBus does its work in the constructor and records a failure instead of throwing one,
 * so a test checks Started() first and reads Why() if it is false. Address() then goes to each
 * BusPeer, whose Ready() must hold before it emits or counts. The bus should outlive its peers,
 * since its destructor ends the daemon.
 */
#pragma once
// A bus daemon of the test's own, and peers on it that play logind or a
// stranger, for the resume signal.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace halcy::testing {

// Owns the daemon process and its folder. Copying is deleted because two owners would both signal
// the process and remove the folder.
class PrivateBus {
 public:
  PrivateBus() {
    const char* candidates[] = {"/usr/bin/dbus-daemon", "/bin/dbus-daemon"};
    std::string program;
    for (const char* c : candidates) {
      if (access(c, X_OK) == 0) program = c;
    }
    if (program.empty()) {
      why_ = "dbus-daemon is not installed (scripts/setup.sh installs it)";
      return;
    }
    char pattern[] = "/tmp/halcy-bus-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      why_ = "no temporary folder";
      return;
    }
    folder_ = pattern;
    address_ = "unix:path=" + folder_ + "/socket";
    // The session configuration lets any peer own any name.
    std::vector<std::string> words = {program, "--session", "--nofork", "--nopidfile",
                                      "--address=" + address_};
    // These pointers refer to the strings in words, which must stay unchanged until the spawn. The
    // closing null marks the end of the list.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // Its complaints about limits it may not raise here are of no interest.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned =
        posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      // The process id is unspecified after a failed spawn; -1 keeps the destructor from
      // signalling some other process.
      pid_ = -1;
      why_ = "dbus-daemon did not start";
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    // The socket file exists a moment before the daemon listens on it.
    while (!Listening(folder_ + "/socket")) {
      // On giving up, pid_ stays set, so the destructor still ends the daemon.
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) {
        why_ = "dbus-daemon made no socket";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    started_ = true;
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waiting reaps the child and makes sure it has gone before its folder is removed.
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool Started() const { return started_; }
  const std::string& Why() const { return why_; }
  const std::string& Address() const { return address_; }

 private:
  static bool Listening(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Cuts an overlong path to fit and still terminates it.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
  }

  pid_t pid_ = -1;
  std::string folder_;
  std::string address_;
  std::string why_;
  bool started_ = false;
};

// One connection to the bus, owning `name` when it is not empty.
class BusPeer {
 public:
  BusPeer(const std::string& address, const std::string& name) {
    if (sd_bus_new(&bus_) < 0) return;
    // Being a bus client makes the start include the Hello exchange, through which the daemon
    // assigns a unique name.
    if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0) {
      return;
    }
    // With no flags, the request fails if another peer owns the name, instead of queueing for it.
    ready_ = name.empty() || sd_bus_request_name(bus_, name.c_str(), 0) >= 0;
  }
  ~BusPeer() {
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  bool Ready() const { return ready_; }
  bool EmitPrepareForSleep(bool sleeping) {
    // Emitting may only queue the signal; the flush pushes it out to the daemon before this
    // returns.
    return sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                              "PrepareForSleep", "b", static_cast<int>(sleeping)) >= 0 &&
           sd_bus_flush(bus_) >= 0;
  }
  // How many connections the bus has, this one included.
  int ConnectionCount() {
    // Counts unique names, which begin with ':' and belong to one connection each. Names such as
    // org.freedesktop.login1 are skipped, so {":1.0", ":1.1", "org.freedesktop.login1"} gives 2. A
    // failed call gives -1.
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ListNames", nullptr, &reply, "") < 0) {
      return -1;
    }
    int count = 0;
    // Points into the reply once read, so it is used before the reply is released.
    const char* name = nullptr;
    if (sd_bus_message_enter_container(reply, 'a', "s") >= 0) {
      while (sd_bus_message_read(reply, "s", &name) > 0) count += name[0] == ':' ? 1 : 0;
    }
    sd_bus_message_unref(reply);
    return count;
  }

 private:
  sd_bus* bus_ = nullptr;
  bool ready_ = false;
};

}  // namespace halcy::testing
