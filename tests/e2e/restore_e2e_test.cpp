// The production service program with hidsim preloaded (and the probe that
// plugs keyboards and reads their lighting from outside), driven through its
// socket: lighting set by a client comes back after a re-plug, a resume, a
// restart; a damaged state file costs nothing but a log line.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "private_bus.h"

// Runs the service as a child process and watches it through two sockets: requests go to the
// service's own endpoint, while a probe loaded into the same process plugs keyboards and reports
// their state as text. A test starts the service, records a keyboard's state before and after
// telling it some lighting, disturbs it, and compares the state again. Runs within one test share
// a folder, so saved state outlives a process. Start must succeed first, because it learns the
// product ids that later lookups need.
extern char** environ;

namespace halcy {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kPatience = 10s;

// Checks once more after the limit, so a condition that came true during the last sleep still
// counts. The limit is not a hard bound: a condition that blocks, such as an Exchange without a
// reply, can overrun it.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
  const Clock::time_point start = Clock::now();
  while (Clock::now() - start < limit) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The caller owns the returned descriptor; -1 means nobody accepted the connection. The type must
// match the listener: SOCK_SEQPACKET for the service, SOCK_STREAM for the probe.
int ConnectUnix(const std::string& path, int type) {
  const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One request, one reply over the service's socket; nullopt without a reply.
std::optional<Bytes> Exchange(const std::string& endpoint, const Bytes& request) {
  const int fd = ConnectUnix(endpoint, SOCK_SEQPACKET);
  if (fd < 0) return std::nullopt;
  std::optional<Bytes> reply;
  // SOCK_SEQPACKET keeps message boundaries, so one send is one whole request and one recv takes
  // one reply. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end
  // the test program.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) == 1) {
      Bytes bytes(1024);
      const ssize_t n = recv(fd, bytes.data(), bytes.size(), 0);
      // Zero means the service closed the connection, so a reply that is returned holds at least
      // one byte.
      if (n > 0) reply = Bytes(bytes.begin(), bytes.begin() + n);
    }
  }
  close(fd);
  return reply;
}

// The id goes first, low byte first: 0xfffffe02 becomes 02 fe ff ff. The command sits at index 6
// and the arguments start at index 7.
Bytes Request(std::uint32_t id, std::uint8_t command, Bytes args = {}) {
  Bytes request = {
      std::uint8_t(id), std::uint8_t(id >> 8), std::uint8_t(id >> 16), std::uint8_t(id >> 24), 1, 0,
      command};
  for (std::uint8_t byte : args) request.push_back(byte);
  return request;
}

// Requests are built from an id because the service assigns ids at run time. The accepted status
// is compared with byte 6 of each reply.
struct Model {
  const char* name;
  std::uint8_t acceptedStatus;
  std::function<std::vector<Bytes>(std::uint32_t id)> requests;
};
// The order must match HIDSIM_DEVICES and the service's first list, since ProductOf pairs entries
// with product ids by index.
const Model kModels[] = {
    {"alto", 20,
     [](std::uint32_t id) {
       return std::vector<Bytes>{Request(id, 40, {0, 0, 9, 0x41, 0, 0x80, 0, 0}),
                                 Request(id, 40, {1, 0, 12, 0, 0x42, 0, 0, 0}),
                                 Request(id, 43, {0x43, 1, 2})};
     }},
    {"basso", 0,
     [](std::uint32_t id) {
       return std::vector<Bytes>{Request(id, 4, {0x41, 0, 0}), Request(id, 1, {5, 0, 0x42, 0}),
                                 Request(id, 129, {6, 0, 0, 0x43, 3}), Request(id, 255)};
     }},
    {"corvo", 0,
     [](std::uint32_t id) {
       return std::vector<Bytes>{Request(id, 2, {0, 0x41, 0}), Request(id, 1, {5, 0x42, 0, 0}),
                                 Request(id, 129, {6, 0, 0, 0x43, 2})};
     }},
};

class ServiceRun {
 public:
  ServiceRun(const std::string& folder, const std::string& busAddress)
      : folder_(folder), output_(folder + "/service.out") {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      // Inherited values are dropped, not just followed by new ones: with duplicate names getenv
      // normally finds the first, so the old value would win. The developer's own settings must
      // not reach the child either.
      if (name == "JOURNAL_STREAM" || name == "LD_PRELOAD" || name.rfind("HALCY_", 0) == 0 ||
          name == "HIDSIM_DEVICES" || name == "DBUS_SYSTEM_BUS_ADDRESS" ||
          name == "STATE_DIRECTORY") {
        continue;
      }
      env.push_back(text);
    }
    env.push_back("HALCY_PIPE=" + Endpoint());
    env.push_back("HALCY_STATE_DIR=" + folder + "/state");
    env.push_back("HALCY_PROBE_SOCKET=" + ProbeSocket());
    env.push_back("HIDSIM_DEVICES=alto,basso,corvo");
    env.push_back(std::string("LD_PRELOAD=") + HALCY_E2E_HIDSIM + " " + HALCY_E2E_PROBE);
    if (!busAddress.empty()) env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + busAddress);
    std::vector<char*> envp;
    // These pointers lead into the strings of env, so env must not change between here and the
    // spawn.
    for (std::string& text : env) envp.push_back(text.data());
    envp.push_back(nullptr);
    // An earlier run in this folder may have left its socket file, and binding to an existing path
    // fails. Removing a missing file is no error.
    std::filesystem::remove(ProbeSocket());
    std::string program = HALCY_E2E_SERVICE;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // O_TRUNC empties the file at each start, so Output holds the text of the latest run only.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    // File actions run in the order added, so stdout must already be the file when stderr is made
    // a copy of it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // After a failed spawn the pid is unspecified; -1 keeps the destructor from signalling some
    // other process.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ServiceRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // SIGTERM, as systemd stops it; true when it ended cleanly.
  bool Stop() {
    // Needs a running child, because kill with a pid of -1 would signal every process the user may
    // signal.
    kill(pid_, SIGTERM);
    int status = 0;
    bool ended = WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    // The child is reaped and its pid may be reused, so the destructor must not kill it. After a
    // timeout the pid stays, and the destructor ends the process by force.
    if (ended) pid_ = -1;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::string Endpoint() const { return folder_ + "/halcy_pipe"; }
  std::string ProbeSocket() const { return folder_ + "/probe"; }
  std::string Output() const {
    std::ifstream file(output_);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
  // One connection carries one command line, and the reply runs until the probe closes its end.
  // The "no probe" text differs from "ok\n", so a failed connection fails the checks on plug and
  // unplug.
  std::string Probe(const std::string& line) const {
    const int fd = ConnectUnix(ProbeSocket(), SOCK_STREAM);
    if (fd < 0) return "no probe";
    const std::string text = line + "\n";
    [[maybe_unused]] ssize_t n = write(fd, text.data(), text.size());
    std::string reply;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) reply.append(buffer, std::size_t(got));
    close(fd);
    return reply;
  }
  // Device id of the listed keyboard of a model, from the info list.
  std::optional<std::uint32_t> Listed(const std::string& model) const {
    const std::uint16_t product = ProductOf(model);
    std::optional<Bytes> reply = Exchange(Endpoint(), Request(0, 13));
    if (!reply || reply->size() < 7) return std::nullopt;
    // Entries of 9 bytes follow a 7-byte header, so three keyboards make 34 bytes with entries at
    // 7, 16 and 25. Each starts with the product id in two bytes and the device id in four, low
    // byte first.
    for (std::size_t at = 7; at + 9 <= reply->size(); at += 9) {
      const auto& r = *reply;
      if ((r[at] | (r[at + 1] << 8)) == product) {
        return std::uint32_t(r[at + 2]) | (std::uint32_t(r[at + 3]) << 8) |
               (std::uint32_t(r[at + 4]) << 16) | (std::uint32_t(r[at + 5]) << 24);
      }
    }
    // No value can mean either that the model is not listed or that the service gave no usable
    // reply.
    return std::nullopt;
  }
  bool AllListed() const {
    for (const Model& m : kModels) {
      if (!Listed(m.name)) return false;
    }
    return true;
  }
  // Product ids as the emulated keyboards' identify replies do not carry
  // them: learnt from the first list, where the order is Alto, Basso, Corvo.
  static std::uint16_t ProductOf(const std::string& model) {
    for (std::size_t i = 0; i < 3; ++i) {
      if (model == kModels[i].name) return products[i];
    }
    return 0;
  }
  // Shared by all runs and zero until Start has seen a complete list; each Start fills it again.
  static inline std::uint16_t products[3] = {0, 0, 0};

 private:
  std::string folder_;
  std::string output_;
  pid_t pid_ = -1;
};

class LightingEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/halcy-restore-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    // The process ends before its folder is deleted, so it cannot write there during the removal.
    service_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  void Start(const std::string& busAddress = {}) {
    // emplace destroys the previous run first, killing it if it is still alive. The folder stays
    // the same, so the new process finds the old state file.
    service_.emplace(folder_, busAddress);
    ASSERT_TRUE(WaitFor([&] {
      std::optional<Bytes> reply = Exchange(service_->Endpoint(), Request(0, 13));
      // The service may answer before its first scan is complete, so only a list of exactly three
      // entries is accepted. For i = 1 the product id is then read from bytes 16 and 17.
      if (!reply || reply->size() != 7 + 27) return false;
      for (int i = 0; i < 3; ++i) {
        ServiceRun::products[i] = std::uint16_t((*reply)[7 + 9 * i] | ((*reply)[8 + 9 * i] << 8));
      }
      return true;
    })) << service_->Output();
  }
  void Tell(const Model& m) {
    // The id is looked up at each call instead of being kept across a re-plug. The keyboard must
    // be listed, as the result is used unchecked.
    const std::uint32_t id = *service_->Listed(m.name);
    for (const Bytes& request : m.requests(id)) {
      std::optional<Bytes> reply = Exchange(service_->Endpoint(), request);
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->at(6), m.acceptedStatus) << m.name << " refused command " << int(request[6]);
    }
  }
  void Replug(const Model& m) {
    ASSERT_EQ(service_->Probe(std::string("unplug ") + m.name), "ok\n");
    // The old entry must be seen to go before the new plug; otherwise the wait below could be
    // satisfied by the keyboard just removed.
    ASSERT_TRUE(WaitFor([&] { return !service_->Listed(m.name); })) << m.name << " still listed";
    ASSERT_EQ(service_->Probe(std::string("plug ") + m.name), "ok\n");
    ASSERT_TRUE(WaitFor([&] { return service_->Listed(m.name).has_value(); }))
        << m.name << " not listed again";
  }
  std::string State(const Model& m) { return service_->Probe(std::string("state ") + m.name); }

  std::string folder_;
  std::optional<ServiceRun> service_;
};

TEST_F(LightingEndToEnd, ReplugResumeAndRestartGiveEachKeyboardItsLightingBack) {
  testing::PrivateBus bus;
  std::optional<testing::BusPeer> logind;
  if (bus.Started()) logind.emplace(bus.Address(), "org.freedesktop.login1");
  Start(bus.Started() ? bus.Address() : "");

  std::vector<std::string> fresh, told, afterPlug;
  for (const Model& m : kModels) {
    fresh.push_back(State(m));
    Tell(m);
    told.push_back(State(m));
    // Without this difference the later comparisons would prove nothing, since an untouched
    // keyboard would pass them too.
    EXPECT_NE(told.back(), fresh.back()) << m.name << " shows nothing of what it was told";
  }

  // Each keyboard unplugged and a fresh one plugged in its place.
  for (std::size_t i = 0; i < 3; ++i) {
    Replug(kModels[i]);
    // Compared at once, without polling: the lighting must be back by the time the keyboard is
    // listed again.
    EXPECT_EQ(State(kModels[i]), told[i]) << kModels[i].name << " after a re-plug";
    afterPlug.push_back(service_->Probe(std::string("received ") + kModels[i].name));
  }

  // Resume: what a keyboard is sent is what its re-plug sent after Open.
  if (!bus.Started()) {
    std::printf("resume not shown: %s\n", bus.Why().c_str());
  } else {
    ASSERT_TRUE(logind->Ready());
    ASSERT_TRUE(WaitFor([&] { return logind->ConnectionCount() >= 2; }))
        << "service not on the bus";
    std::this_thread::sleep_for(300ms);  // its match follows its hello
    // Marks are set before the signals so that the text read below covers the resume and not the
    // earlier re-plug, which would match itself.
    for (const Model& m : kModels) service_->Probe(std::string("mark ") + m.name);
    // In logind's signal, true announces the sleep and false the resume.
    ASSERT_TRUE(logind->EmitPrepareForSleep(true));
    ASSERT_TRUE(logind->EmitPrepareForSleep(false));
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string name = kModels[i].name;
      std::string received;
      ASSERT_TRUE(WaitFor([&] {
        received = service_->Probe("received " + name);
        // The empty text is a suffix of everything, hence the first check. If the re-plug sent A B
        // C D, a resume caught halfway at C does not match yet, while C D does.
        return !received.empty() && afterPlug[i].ends_with(received);
      })) << name
          << " after the resume received:\n"
          << received << "\nafter its re-plug:\n"
          << afterPlug[i];
      EXPECT_EQ(State(kModels[i]), told[i]);
    }
  }

  // Stop and start: new keyboards (a new hidsim), lighting from the file.
  ASSERT_TRUE(service_->Stop()) << service_->Output();
  EXPECT_TRUE(std::filesystem::exists(folder_ + "/state/lighting.state"));
  // This start gets no bus address, as only the resume part needs one.
  Start();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(State(kModels[i]), told[i]) << kModels[i].name << " after a restart";
  }
  // Start emptied the output file, so this looks at the restarted process alone.
  EXPECT_THAT(service_->Output(), ::testing::Not(HasSubstr("Restoring")));
}

TEST_F(LightingEndToEnd, DamagedStateFileIsLoggedAndTheServiceWorks) {
  std::filesystem::create_directories(folder_ + "/state");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // service reads it.
  std::ofstream(folder_ + "/state/lighting.state") << "halcy lighting 1\nkeyboard zz\n";
  Start();
  EXPECT_THAT(service_->Output(), HasSubstr("damaged"));
  Tell(kModels[2]);
  const std::string told = State(kModels[2]);
  // The re-plug shows that lighting is still remembered after the damaged file was met.
  Replug(kModels[2]);
  EXPECT_EQ(State(kModels[2]), told);
}

TEST_F(LightingEndToEnd, ForgottenKeyboardComesBackUntouched) {
  Start();
  const Model& corvo = kModels[2];
  // Taken before any lighting is told, as this is the state expected at the end.
  const std::string fresh = State(corvo);
  Tell(corvo);
  const std::string output = folder_ + "/halcyctl.out";
  const std::string command = std::string(HALCY_E2E_HALCYCTL) + " --socket " +
                              service_->Endpoint() + " forget corvo >" + output + " 2>&1";
  // system returns a wait status, which is zero only when the shell exited normally with code 0.
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream file(output);
  // The id expected here is that of the third keyboard registered, counting up from 0xfffffe00.
  EXPECT_THAT(std::string(std::istreambuf_iterator<char>(file), {}),
              HasSubstr("remembered lighting of 0xfffffe02 forgotten"));
  // The re-plug brings in a fresh emulated keyboard, so any lighting on it other than the initial
  // state would have come from the service.
  Replug(corvo);
  EXPECT_EQ(State(corvo), fresh);
}

}  // namespace
}  // namespace halcy
