/*
 * Checks the install and delete commands against the systemd-backed service manager, with real
 * files under a temporary root and a fake in place of the command runner. The fixture makes the
 * root, wraps the real manager in a TestManager and passes it to InstallCommand or DeleteCommand;
 * each test then compares console text, files or the command lines that were asked for. Installed
 * state lives in the files, so a fresh manager over the same root sees what an earlier one did.
 * Tests of a second step install first and then clear the console, so that only the later output
 * is compared. The closing tests call the state and notification text helpers and the real command
 * runner directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "halcy/settings.h"
#include "service/installer.h"
#include "service/service_manager_linux.h"
#include "service/systemd_text.h"
#include "service_fakes.h"

namespace halcy {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::RecordingConsole;

// Records each command line; answers by its first words.
class FakeCommandRunner : public CommandRunner {
 public:
  // A result of 0 is success; the tests use errno values for failures.
  struct Reply {
    std::uint32_t result = 0;
    std::string output;
  };

  std::uint32_t Run(const std::vector<std::string>& argv, std::string* output) override {
    std::string line;
    for (const std::string& arg : argv) line += (line.empty() ? "" : " ") + arg;
    commands.push_back(line);
    // The map is sorted, so a shorter prefix is tried before a longer one that extends it: answers
    // for "systemctl" would hide those for "systemctl show".
    for (auto& [prefix, answers] : script) {
      if (line.rfind(prefix, 0) != 0 || answers.empty()) continue;
      Reply a = answers.front();
      // The last answer is never popped, so a polling loop that asks more often than scripted
      // keeps getting the final state.
      if (answers.size() > 1) answers.pop_front();
      if (output != nullptr) *output = a.output;
      return a.result;
    }
    // An unscripted command succeeds with empty output. A plain install therefore needs no script,
    // while an unscripted is-active query reads as a running service.
    if (output != nullptr) output->clear();
    return 0;
  }

  // The answers to commands beginning with `prefix`, in turn; the last repeats.
  void Answer(const std::string& prefix, std::deque<Reply> answers) {
    // Replaces earlier answers for the same prefix instead of adding to them.
    script[prefix] = std::move(answers);
  }

  std::vector<std::string> commands;
  std::map<std::string, std::deque<Reply>> script;
};

// The systemd manager with its own file name fixed and its pauses recorded.
class TestManager : public ServiceManager {
 public:
  TestManager(SystemdSettings settings, CommandRunner& runner)
      : inner_(MakeSystemdServiceManager(std::move(settings), runner)) {}
  std::uint32_t ModuleFileName(std::wstring& path) override {
    path = programPath;
    return 0;
  }
  // Hands out the real manager's connection, so what the commands do through it is the production
  // code and only the program path and the pauses are faked.
  std::uint32_t OpenManager(std::uint32_t access,
                            std::unique_ptr<ServiceManagerConnection>& manager) override {
    return inner_->OpenManager(access, manager);
  }
  // Records the pause and returns at once, so the tests that poll for a stop do not wait.
  void Sleep(std::chrono::milliseconds duration) override { sleeps.push_back(duration); }

  // The space in the directory makes the install test depend on the quoting of ExecStart.
  std::wstring programPath = L"/opt/halcy tools/Halcy_Tovi-Service";
  std::vector<std::chrono::milliseconds> sleeps;

 private:
  std::unique_ptr<ServiceManager> inner_;
};

// A file that cannot be opened reads as an empty string, so a missing file fails a text comparison
// rather than throwing.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SystemdInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/halcy-root-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // Restores access to the root directory itself, not to those below it. The error code
    // overloads keep a failed cleanup from throwing out of the teardown.
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
  }

  // With online false the manager works on the files of an image instead of the running system.
  TestManager Manager(bool online = true) {
    SystemdSettings settings;
    settings.root = root;
    settings.online = online;
    return TestManager(settings, runner);
  }

  // The unit's file name is the service name in lower case, while the program keeps its capitals.
  fs::path UnitPath() const { return root / "etc/systemd/system/halcy_tovi-service.service"; }
  fs::path RulePath() const { return root / "etc/udev/rules.d/60-halcy.rules"; }
  fs::path SysusersPath() const { return root / "etc/sysusers.d/halcy.conf"; }

  void Install(bool online = true) {
    TestManager manager = Manager(online);
    InstallCommand(manager, console);
  }

  fs::path root;
  FakeCommandRunner runner;
  RecordingConsole console;
};

TEST_F(SystemdInstallerTest, InstallWritesUnitRuleAndAccountThenEnables) {
  Install();
  EXPECT_EQ(console.output, L"halcy_tovi-service is installed.\n");
  // The whole text is compared, so any change to the generated unit, even in a comment, has to be
  // repeated here.
  EXPECT_EQ(ReadFile(UnitPath()),
            "# Written by the service's -install; removed by its -delete.\n"
            "[Unit]\n"
            "Description=Halcy Tovi-Service\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/halcy tools/Halcy_Tovi-Service\"\n"
            "User=halcy\n"
            "Group=halcy\n"
            "SupplementaryGroups=halcy-users\n"
            "RuntimeDirectory=halcy\n"
            "RuntimeDirectoryMode=0755\n"
            "StateDirectory=halcy\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "# The keyboards' hidraw nodes, the socket and remembered lighting; nothing else.\n"
            "StateDirectoryMode=0700\n"
            "UMask=0077\n"
            "NoNewPrivileges=yes\n"
            "CapabilityBoundingSet=\n"
            "ProtectSystem=strict\n"
            "ProtectHome=yes\n"
            "PrivateTmp=yes\n"
            "PrivateMounts=yes\n"
            "DevicePolicy=closed\n"
            "DeviceAllow=char-hidraw rw\n"
            "ProtectKernelTunables=yes\n"
            "ProtectKernelModules=yes\n"
            "ProtectKernelLogs=yes\n"
            "ProtectControlGroups=yes\n"
            "ProtectClock=yes\n"
            "ProtectHostname=yes\n"
            "# Not ProtectProc=invisible: whether a client sits at the local seat is read\n"
            "# from its process's entry, which that would hide.\n"
            "ProcSubset=pid\n"
            "# The socket, the journal, the system bus (resume) and the udev monitor (hot-plug).\n"
            "RestrictAddressFamilies=AF_UNIX AF_NETLINK\n"
            "IPAddressDeny=any\n"
            "RestrictNamespaces=yes\n"
            "RestrictRealtime=yes\n"
            "RestrictSUIDSGID=yes\n"
            "LockPersonality=yes\n"
            "MemoryDenyWriteExecute=yes\n"
            "SystemCallArchitectures=native\n"
            "# @privileged stays: the socket is given its group with fchownat.\n"
            "SystemCallFilter=@system-service\n"
            "SystemCallFilter=~@resources\n"
            "SystemCallErrorNumber=EPERM\n"
            "RemoveIPC=yes\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");

  std::string rule = "# The keyboards' HID interfaces belong to the lighting service's account.\n";
  // The products must be listed in the order the installer writes them, because the file is
  // compared as a whole.
  for (std::uint16_t product : {settings::kProductIdAlto1, settings::kProductIdAlto2,
                                settings::kProductIdBasso, settings::kProductIdCorvo}) {
    char line[200];
    // The ids are padded to four lower-case hex digits, so 0x1A2 would appear as 01a2; udev
    // compares such attributes as text.
    std::snprintf(line, sizeof line,
                  "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"%04x\", ATTRS{idProduct}==\"%04x\", "
                  "OWNER=\"halcy\", MODE=\"0600\"\n",
                  settings::kVendorId, product);
    rule += line;
  }
  EXPECT_EQ(ReadFile(RulePath()), rule);
  EXPECT_EQ(ReadFile(SysusersPath()),
            "# The lighting service's account, and the group of the desktop users\n"
            "# admitted to its socket (usermod -aG halcy-users NAME).\n"
            "u halcy - \"Halcy Tovi-Service\"\n"
            "g halcy-users -\n");
  // This is mode 0644. Equality is tested, so an extra permission bit fails as well as a missing
  // one.
  EXPECT_EQ(fs::status(UnitPath()).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                      fs::perms::group_read |
                                                      fs::perms::others_read);

  // The order matters. The account must exist before udev loads a rule naming it as owner, the
  // rules must be reloaded before the trigger applies them to devices already present, and systemd
  // must reread its units before it can enable the new one.
  EXPECT_THAT(runner.commands,
              ElementsAre("systemd-sysusers " + SysusersPath().string(), "udevadm control --reload",
                          "udevadm trigger --action=change --subsystem-match=hidraw",
                          "systemctl daemon-reload",
                          "systemctl --quiet enable halcy_tovi-service.service"));
}

TEST_F(SystemdInstallerTest, InstallIntoAnImageAsksNoRunningManager) {
  Install(false);
  EXPECT_EQ(console.output, L"halcy_tovi-service is installed.\n");
  EXPECT_TRUE(fs::exists(UnitPath()));
  // With a root directory given, the tools only edit files below it, so neither the udev commands
  // nor a daemon-reload belong in the list.
  EXPECT_THAT(runner.commands, ElementsAre("systemd-sysusers --root=" + root.string(),
                                           "systemctl --root=" + root.string() +
                                               " --quiet enable halcy_tovi-service.service"));
}

TEST_F(SystemdInstallerTest, InstallWhenInstalledFailsWithEexistAndKeepsTheFiles) {
  Install();
  const std::string unit = ReadFile(UnitPath());
  console.output.clear();
  runner.commands.clear();
  Install();
  // 0x11 is 17, EEXIST on Linux.
  EXPECT_EQ(console.output, L"CreateService failed w/err 0x00000011\n");
  EXPECT_EQ(ReadFile(UnitPath()), unit);
  // The refusal comes before any command is run, so the installed service is left undisturbed.
  EXPECT_TRUE(runner.commands.empty());
}

TEST_F(SystemdInstallerTest, InstallThatSystemdRefusesLeavesNoFiles) {
  // Enabling is the last step of an install, so all three files have been written by then and must
  // be taken away again. EIO is 5, the code shown on the console.
  runner.Answer("systemctl --quiet enable", {{EIO, ""}});
  Install();
  EXPECT_EQ(console.output, L"CreateService failed w/err 0x00000005\n");
  EXPECT_FALSE(fs::exists(UnitPath()));
  EXPECT_FALSE(fs::exists(RulePath()));
  EXPECT_FALSE(fs::exists(SysusersPath()));
}

TEST_F(SystemdInstallerTest, InstallWithoutARunningUdevStillInstalls) {
  // The prefix matches both the reload and the trigger. ENOENT is what the real runner returns
  // when a program does not exist, and the install must still count as successful.
  runner.Answer("udevadm", {{ENOENT, ""}});
  Install();
  EXPECT_EQ(console.output, L"halcy_tovi-service is installed.\n");
  EXPECT_TRUE(fs::exists(RulePath()));
}

TEST_F(SystemdInstallerTest, ProgramPathThatWouldBreakTheUnitIsRefused) {
  // A newline in the path would begin a directive of its own in the unit, and the second path is
  // not absolute. Both give 0x16, which is 22, EINVAL.
  for (const wchar_t* path : {L"/opt/x\nExecStartPre=/bin/evil", L"relative/Halcy_Tovi-Service"}) {
    TestManager manager = Manager();
    manager.programPath = path;
    // A console for each path keeps the first message out of the second comparison.
    RecordingConsole out;
    InstallCommand(manager, out);
    EXPECT_EQ(out.output, L"CreateService failed w/err 0x00000016\n");
    EXPECT_FALSE(fs::exists(UnitPath()));
  }
}

TEST_F(SystemdInstallerTest, UnitQuotesAndEscapesWhatSystemdWouldOtherwiseExpand) {
  // Percent and dollar signs are doubled because systemd expands specifiers and variables; quotes
  // and backslashes get a backslash. The space needs only the surrounding quotes.
  EXPECT_EQ(QuoteExecPath("/opt/a b/100%/$HOME/\"q\"/back\\slash"),
            "\"/opt/a b/100%%/$$HOME/\\\"q\\\"/back\\\\slash\"");
}

TEST_F(SystemdInstallerTest, DeleteWhileRunningStopsOneDotASecondThenRemovesEverything) {
  Install();
  console.output.clear();
  runner.commands.clear();
  // The is-active query is left unscripted and so succeeds, which means running. The two
  // "deactivating" answers then give two dots and two pauses, and "inactive" ends the wait.
  runner.Answer("systemctl show",
                {{0, "deactivating\n"}, {0, "deactivating\n"}, {0, "inactive\n"}});
  TestManager manager = Manager();
  DeleteCommand(manager, console);
  EXPECT_EQ(console.output,
            L"Stopping halcy_tovi-service..\nhalcy_tovi-service is stopped.\n"
            L"halcy_tovi-service is removed.\n");
  EXPECT_EQ(manager.sleeps.size(), 2u);
  EXPECT_FALSE(fs::exists(UnitPath()));
  EXPECT_FALSE(fs::exists(RulePath()));
  EXPECT_FALSE(fs::exists(SysusersPath()));
  const std::string show =
      "systemctl show --property=ActiveState --value halcy_tovi-service.service";
  // The stop is sent with --no-block and returns before the service has ended, which is why its
  // state is polled three times. Disabling comes before the reloads, and no command removes the
  // account.
  EXPECT_THAT(runner.commands,
              ElementsAre("systemctl --quiet is-active halcy_tovi-service.service",
                          "systemctl --no-block stop halcy_tovi-service.service", show, show, show,
                          "systemctl --quiet disable halcy_tovi-service.service",
                          "systemctl daemon-reload", "udevadm control --reload"));
}

TEST_F(SystemdInstallerTest, DeleteWhenStoppedOnlyRemoves) {
  Install();
  console.output.clear();
  // systemctl is-active exits with a failure for a stopped unit, which the real runner turns into
  // EIO. The delete then skips the stop and its messages.
  runner.Answer("systemctl --quiet is-active", {{EIO, ""}});
  TestManager manager = Manager();
  DeleteCommand(manager, console);
  EXPECT_EQ(console.output, L"halcy_tovi-service is removed.\n");
  EXPECT_TRUE(manager.sleeps.empty());
  EXPECT_FALSE(fs::exists(UnitPath()));
}

TEST_F(SystemdInstallerTest, DeleteThatSystemdRefusesKeepsTheFiles) {
  Install();
  console.output.clear();
  runner.Answer("systemctl --quiet is-active", {{EIO, ""}});
  // When disabling fails the unit file has to stay, so the service remains installed and the
  // delete can be tried again.
  runner.Answer("systemctl --quiet disable", {{EIO, ""}});
  TestManager manager = Manager();
  DeleteCommand(manager, console);
  EXPECT_EQ(console.output, L"DeleteService failed w/err 0x00000005\n");
  EXPECT_TRUE(fs::exists(UnitPath()));
}

TEST_F(SystemdInstallerTest, DeleteWhenNotInstalledFailsWithEnoent) {
  TestManager manager = Manager();
  DeleteCommand(manager, console);
  EXPECT_EQ(console.output, L"OpenService failed w/err 0x00000002\n");
  // The missing unit file alone decides the outcome; systemd is not asked.
  EXPECT_TRUE(runner.commands.empty());
}

TEST_F(SystemdInstallerTest, WithoutWriteAccessBothCommandsFailWithEacces) {
  // Permission bits do not hold root back, so the failures expected below would not occur.
  if (geteuid() == 0) GTEST_SKIP() << "root may write everywhere";
  Install();
  console.output.clear();
  const fs::path unitDirectory = root / "etc/systemd/system";
  // Removing a file needs write access to its directory, not to the file. Taking that bit away
  // makes the delete fail with 0x0d, which is 13, EACCES.
  fs::permissions(unitDirectory, fs::perms::owner_write, fs::perm_options::remove);
  TestManager manager = Manager();
  DeleteCommand(manager, console);
  EXPECT_EQ(console.output, L"OpenService failed w/err 0x0000000d\n");
  EXPECT_TRUE(fs::exists(UnitPath()));

  // Write access returns just long enough to remove the unit; if it were still there, the install
  // could be refused as a duplicate instead of for lack of access.
  fs::permissions(unitDirectory, fs::perms::owner_write, fs::perm_options::add);
  fs::remove(UnitPath());
  fs::permissions(unitDirectory, fs::perms::owner_write, fs::perm_options::remove);
  console.output.clear();
  Install();
  EXPECT_EQ(console.output, L"OpenSCManager failed w/err 0x0000000d\n");
}

TEST_F(SystemdInstallerTest, ModuleFileNameIsThisProgram) {
  // Uses the real manager directly, because TestManager replaces the very method under test.
  std::unique_ptr<ServiceManager> manager = MakeSystemdServiceManager({}, runner);
  std::wstring path;
  ASSERT_EQ(manager->ModuleFileName(path), 0u);
  EXPECT_EQ(fs::path(path), fs::canonical("/proc/self/exe"));
}

TEST(SystemdTextTest, ActiveStatesMapToServiceStates) {
  // States are accepted with or without the newline that systemctl prints. A reloading unit counts
  // as running and a failed one as stopped.
  const std::pair<const char*, std::uint32_t> known[] = {
      {"active\n", ServiceRunning},          {"reloading", ServiceRunning},
      {"activating\n", ServiceStartPending}, {"deactivating\n", ServiceStopPending},
      {"inactive\n", ServiceStopped},        {"failed\n", ServiceStopped}};
  for (const auto& [text, state] : known) {
    std::uint32_t parsed = 0;
    EXPECT_TRUE(ParseActiveState(text, parsed)) << text;
    EXPECT_EQ(parsed, state) << text;
  }
  std::uint32_t parsed = 0;
  EXPECT_FALSE(ParseActiveState("", parsed));
  // An unlisted state is reported as a failure to parse instead of being mapped to the nearest
  // known one.
  EXPECT_FALSE(ParseActiveState("maintenance\n", parsed));
}

TEST(SystemdTextTest, NotifyTellsReadinessStoppingAndTheState) {
  auto text = [](std::uint32_t state, std::uint32_t exitCode = 0) {
    ServiceStatus s;
    s.currentState = state;
    s.win32ExitCode = exitCode;
    return SystemdNotifyText(s);
  };
  EXPECT_EQ(text(ServiceStartPending), "STATUS=Start pending");
  // READY=1 goes out only with the running state; a unit of Type=notify counts as started once it
  // arrives.
  EXPECT_EQ(text(ServiceRunning), "READY=1\nSTATUS=Running");
  EXPECT_EQ(text(ServiceStopPending), "STOPPING=1\nSTATUS=Stop pending");
  EXPECT_EQ(text(ServiceStopped), "STATUS=Stopped");
  // A nonzero exit code is added to the status text in hex; with 0 the text stays plain.
  EXPECT_EQ(text(ServiceStopped, 5), "STATUS=Stopped w/err 0x00000005");
}

TEST(CommandRunnerTest, RunsWithoutAShellAndTellsFailureApart) {
  std::unique_ptr<CommandRunner> runner = MakeCommandRunner();
  std::string output;
  // A shell would end the command at the semicolon and expand $HOME, so getting both back
  // unchanged shows that the arguments go straight to the program.
  EXPECT_EQ(runner->Run({"echo", "a;b", "$HOME"}, &output), 0u);
  EXPECT_EQ(output, "a;b $HOME\n");
  // A program that runs and exits with a failure gives EIO, one that cannot be found gives ENOENT.
  // A null output pointer is accepted when the text is not wanted.
  EXPECT_EQ(runner->Run({"false"}, nullptr), static_cast<std::uint32_t>(EIO));
  EXPECT_EQ(runner->Run({"/nonexistent/halcy-no-such-command"}, nullptr),
            static_cast<std::uint32_t>(ENOENT));
}

}  // namespace
}  // namespace halcy
