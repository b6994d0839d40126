// The production service program, run in the foreground against emulated
// keyboards (hidsim preloaded in place of the system hidapi), seen only
// through its socket and its output.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "halcy_client.h"
#include "halcy_protocol.h"
#include "support/service_program.h"
#include "support/socket_client.h"

extern char** environ;

namespace halcy::client {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// How long a test waits for something that should not happen.
constexpr milliseconds kQuiet{200};
// How long it waits for something that should.
constexpr milliseconds kPatience{10000};
// Stop on SIGTERM takes up to one idle period (2 s) of the service's worker;
// the margin covers a loaded machine and sanitizers.
constexpr milliseconds kStopLimit{4000};

const Bytes kVersionRequest = {0, 0, 0, 0, 1, 0, 15};
const Bytes kVersionReply = {0, 0, 0, 0, 0, 0, 1, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

struct Expected {
  const char* name;
  Model model;
  bool built;  // its driver and its emulated keyboard are both in this build
};
const Expected kModels[] = {
    {"alto", Model::Alto, HALCY_E2E_HAVE_ALTO},
    {"basso", Model::Basso, HALCY_E2E_HAVE_BASSO},
    {"corvo", Model::Corvo, HALCY_E2E_HAVE_CORVO},
};

using testing::TempDir;

// The service program as a child process with its output in a file.
class ServiceProcess {
 public:
  ServiceProcess(const TempDir& dir, const std::string& endpoint)
      : outputPath_(dir.Path("service.out")) {
    // JOURNAL_STREAM would send the log to the journal only; remembered
    // lighting stays in the test's directory, not the machine's.
    pid_ = testing::SpawnProgram(
        HALCY_E2E_SERVICE,
        {"HALCY_PIPE=" + endpoint, "HALCY_STATE_DIR=" + dir.Path("state"),
         "HIDSIM_DEVICES=alto,basso,corvo", std::string("LD_PRELOAD=") + HALCY_E2E_HIDSIM},
        {"JOURNAL_STREAM"}, outputPath_);
  }
  ~ServiceProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool Started() const { return pid_ > 0; }
  // Sends SIGTERM; the exit status once the process has ended within `limit`.
  std::optional<int> Terminate(milliseconds limit, milliseconds& took) {
    const Clock::time_point start = Clock::now();
    kill(pid_, SIGTERM);
    while (Clock::now() - start < limit) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        return status;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    took = limit;
    return std::nullopt;
  }
  bool Running() {
    int status = 0;
    return !exited_ && waitpid(pid_, &status, WNOHANG) == 0;
  }
  std::string Output() const {
    std::ifstream file(outputPath_);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

 private:
  std::string outputPath_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

struct ToolRun {
  int status = -1;
  std::string output;
};

// halcyctl as a user runs it, with its output (both streams) captured.
ToolRun RunHalcyctl(const TempDir& dir, const std::string& endpoint,
                    std::vector<std::string> args) {
  const std::string outputPath = dir.Path("halcyctl.out");
  std::vector<std::string> words = {HALCY_E2E_HALCYCTL, "--socket", endpoint};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  ToolRun run;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream file(outputPath);
  run.output.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return run;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(HALCY_E2E_SERVICE).empty()) {
      GTEST_SKIP() << "the service program Halcy_Tovi-Service is not part of this build yet";
    }
    service_.emplace(dir_, endpoint_);
    ASSERT_TRUE(service_->Started()) << "cannot start " << HALCY_E2E_SERVICE;
    ASSERT_TRUE(WaitForKeyboards()) << "the service did not come up:\n" << service_->Output();
  }
  // A clean stop takes up to the worker's idle period; only the stop test
  // waits for one, the others end the process at once.
  void TearDown() override { service_.reset(); }

  // The service answers once its socket is up; its first scan has run once
  // the info list shows every keyboard this build can drive.
  bool WaitForKeyboards() {
    std::size_t expected = 0;
    for (const Expected& m : kModels) expected += m.built ? 1 : 0;
    const Clock::time_point start = Clock::now();
    while (Clock::now() - start < kPatience) {
      if (!service_->Running()) return false;
      Connection probe;
      std::vector<std::uint8_t> bytes;
      if (probe.Connect(endpoint_) &&
          probe.Exchange(BuildRequest(0, Command, kCommandDeviceInfoList), bytes, kPatience)) {
        auto reply = ParseReply(bytes);
        auto list = reply ? ParseInfoList(*reply) : std::nullopt;
        if (list && list->size() >= expected) {
          keyboards_ = *list;
          return true;
        }
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  const KeyboardInfo* Find(Model model) const {
    for (const KeyboardInfo& k : keyboards_) {
      if (k.model == model) return &k;
    }
    return nullptr;
  }
  // Why this build cannot drive every model yet; empty when it can.
  static std::string MissingModels() {
    std::string missing;
    for (const Expected& m : kModels) {
      if (!m.built) missing += std::string(missing.empty() ? "" : ", ") + m.name;
    }
    return missing.empty() ? "" : "driver or emulated keyboard not landed yet: " + missing;
  }

  Connection Connect() { return testing::ConnectTo(endpoint_); }
  static Bytes Exchange(Connection& connection, const Bytes& request) {
    return testing::ExchangeOn(connection, request, kPatience);
  }
  static bool Silent(Connection& connection) { return testing::StaysSilent(connection, kQuiet); }

  TempDir dir_;
  std::string endpoint_ = dir_.Path("halcy_pipe");
  std::optional<ServiceProcess> service_;
  std::vector<KeyboardInfo> keyboards_;
};

TEST_F(ServiceTest, IdListAndInfoListShowAllThreeKeyboards) {
  if (!MissingModels().empty()) GTEST_SKIP() << MissingModels();
  Connection client = Connect();
  auto ids = ParseIdList(*ParseReply(Exchange(client, BuildRequest(0, Query, 0))));
  ASSERT_TRUE(ids);
  // Registered in the order a scan visits the table: Alto, Basso, Corvo.
  EXPECT_THAT(*ids, ElementsAre(0xFFFFFE00u, 0xFFFFFE01u, 0xFFFFFE02u));
  auto info = ParseInfoList(*ParseReply(Exchange(client, BuildRequest(0, Command, 13))));
  ASSERT_TRUE(info);
  ASSERT_EQ(info->size(), 3u);
  EXPECT_EQ((*info)[0].model, Model::Alto);
  EXPECT_EQ((*info)[1].model, Model::Basso);
  EXPECT_EQ((*info)[2].model, Model::Corvo);
  for (const KeyboardInfo& k : *info) {
    EXPECT_NE(VersionText(k.version), "0.0.0") << ModelName(k.model) << " reported no version";
  }
}

// Each reply below needs the emulated keyboard's own answer: an Alto
// acknowledge, a Corvo reply frame, the Basso's acknowledges of every upload.
TEST_F(ServiceTest, RequestOfEachModelReachesItsKeyboard) {
  for (const Expected& m : kModels) {
    if (!m.built) continue;
    SCOPED_TRACE(m.name);
    const KeyboardInfo* keyboard = Find(m.model);
    ASSERT_NE(keyboard, nullptr);
    const std::uint32_t id = keyboard->deviceId;
    Connection client = Connect();
    Bytes request;
    std::uint8_t expectedStatus = StatusOk;
    switch (m.model) {
      case Model::Alto:
        // Selector, a byte the service sets, key index 9, then the record.
        request = BuildRequest(id, Command, 40, Bytes{0, 1, 9, 0, 0xFF, 0, 0, 0, 0, 0, 0x80,
                                                      0, 0, 0, 0, 0,    0, 0, 0, 0, 0, 0});
        expectedStatus = StatusDone;
        break;
      case Model::Corvo:
        request = BuildRequest(id, Command, 2, Bytes{0x10, 0x20, 0x30});
        break;
      default:
        request = BuildRequest(id, Command, 255);
        break;
    }
    auto reply = ParseReply(Exchange(client, request));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->deviceId, id);
    EXPECT_EQ(reply->productId, keyboard->productId);
    EXPECT_EQ(reply->status, expectedStatus);
    // Identify: the same version the list gave, and the keyboard's HID path.
    auto identify = ParseIdentify(*ParseReply(Exchange(client, BuildRequest(id, Query, 47))));
    ASSERT_TRUE(identify);
    EXPECT_EQ(VersionText(identify->version), VersionText(keyboard->version));
    EXPECT_FALSE(identify->path.empty());
  }
  if (!MissingModels().empty()) GTEST_SKIP() << MissingModels();
}

TEST_F(ServiceTest, FifthClientWaitsUntilOneOfFourLeaves) {
  std::vector<Connection> four;
  for (int i = 0; i < 4; ++i) {
    four.push_back(Connect());
    EXPECT_THAT(Exchange(four.back(), kVersionRequest), ElementsAreArray(kVersionReply));
  }
  Connection fifth = Connect();
  ASSERT_TRUE(fifth.Send(kVersionRequest));
  EXPECT_TRUE(Silent(fifth));
  four[0].Close();
  Bytes reply;
  ASSERT_TRUE(fifth.Receive(reply, kPatience)) << fifth.Error().text;
  EXPECT_THAT(reply, ElementsAreArray(kVersionReply));
  for (std::size_t i = 1; i < four.size(); ++i) {
    EXPECT_THAT(Exchange(four[i], kVersionRequest), ElementsAreArray(kVersionReply));
  }
}

TEST_F(ServiceTest, ClientThatConnectsAndClosesWithoutWritingCostsNothing) {
  Connection steady = Connect();
  for (int i = 0; i < 8; ++i) {
    Connection passing = Connect();
    passing.Close();
    EXPECT_THAT(Exchange(steady, kVersionRequest), ElementsAreArray(kVersionReply));
  }
  std::vector<Connection> others;
  for (int i = 0; i < 3; ++i) {
    others.push_back(Connect());
    EXPECT_THAT(Exchange(others.back(), kVersionRequest), ElementsAreArray(kVersionReply));
  }
}

TEST_F(ServiceTest, RequestWithNoReplyIsFollowedByOneThatIsAnswered) {
  Connection client = Connect();
  ASSERT_TRUE(client.Send(BuildRequest(0, 2, 15)));  // kind 2 is no request
  EXPECT_TRUE(Silent(client));
  EXPECT_THAT(Exchange(client, kVersionRequest), ElementsAreArray(kVersionReply));
  // A device command no driver knows: no reply either, then normal service.
  if (const KeyboardInfo* alto = Find(Model::Alto)) {
    ASSERT_TRUE(client.Send(BuildRequest(alto->deviceId, Command, 39)));
    EXPECT_TRUE(Silent(client));
    EXPECT_THAT(Exchange(client, kVersionRequest), ElementsAreArray(kVersionReply));
  }
}

TEST_F(ServiceTest, HalcyctlListsTheKeyboardsAndFlashesTheAlto) {
  ToolRun list = RunHalcyctl(dir_, endpoint_, {"list"});
  EXPECT_EQ(list.status, 0) << list.output;
  for (const KeyboardInfo& k : keyboards_) {
    EXPECT_THAT(list.output, HasSubstr(ModelName(k.model))) << list.output;
  }
  if (Find(Model::Alto) == nullptr) GTEST_SKIP() << MissingModels();
  ToolRun flash = RunHalcyctl(dir_, endpoint_, {"flash", "alto", HALCY_E2E_SAMPLE_FIRMWARE});
  EXPECT_EQ(flash.status, 0) << flash.output;
  EXPECT_THAT(flash.output, HasSubstr("flashed 0xfffffe00 in"));
  // The keyboard still answers after its update.
  ToolRun identify = RunHalcyctl(dir_, endpoint_, {"identify", "alto"});
  EXPECT_EQ(identify.status, 0) << identify.output;
}

TEST(HalcyctlTest, SaysWhenTheServiceIsNotRunning) {
  TempDir dir;
  ToolRun run = RunHalcyctl(dir, dir.Path("halcy_pipe"), {"list"});
  EXPECT_EQ(run.status, 3);
  EXPECT_THAT(run.output, HasSubstr("the service is not running"));
}

TEST_F(ServiceTest, SigtermStopsTheServiceWithItsLogEntries) {
  Connection client = Connect();
  EXPECT_THAT(Exchange(client, kVersionRequest), ElementsAreArray(kVersionReply));
  milliseconds took{};
  std::optional<int> status = service_->Terminate(kStopLimit, took);
  ASSERT_TRUE(status) << "still running " << kStopLimit.count() << " ms after SIGTERM";
  std::printf("stopped %lld ms after SIGTERM\n", static_cast<long long>(took.count()));
  const std::string output = service_->Output();
  EXPECT_TRUE(WIFEXITED(*status)) << output;
  EXPECT_EQ(WEXITSTATUS(*status), 0) << output;
  const std::size_t onStart = output.find("HCWindowsService in OnStart");
  const std::size_t onStop = output.find("HCWindowsService in OnStop");
  EXPECT_NE(onStart, std::string::npos) << output;
  EXPECT_NE(onStop, std::string::npos) << output;
  EXPECT_LT(onStart, onStop);
  // The socket is gone with the service.
  EXPECT_FALSE(std::filesystem::exists(endpoint_));
  Connection late;
  EXPECT_FALSE(late.Connect(endpoint_));
  EXPECT_EQ(late.Error().kind, ErrorKind::NotRunning);
}

}  // namespace
}  // namespace halcy::client
