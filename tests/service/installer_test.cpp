/*
 * Runs the install, configure and delete commands against a scripted service manager, so no real
 * service is touched and no time is spent waiting. Each test sets the results the fake is to give,
 * runs a command with a recording console, then compares the printed text and, in many tests, the
 * recorded calls. The fake hands out connection and service objects that write into its shared
 * call list, including when they are destroyed, so the order in which handles close can be checked
 * too. Event source calls go to a list of their own. The folder check behind the choice of install
 * location is also tested directly with a table of paths.
 */
#include "service/installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cwchar>
#include <optional>

#include "service_fakes.h"

namespace halcy {
namespace {

using ::testing::ElementsAre;
using testing::RecordingConsole;

// One scripted answer to QueryStatus: the code it returns and the state it writes. The state is
// written even when the result is not 0, so a failing entry can also carry a state that the caller
// has to ignore.
struct Query {
  std::uint32_t result;
  std::uint32_t state;
};

// The manager as a script: what each call returns, and every call recorded.
class FakeServiceManager : public ServiceManager {
 public:
  // On an error the path is left as the caller passed it, so a command that went on regardless
  // would work with whatever was there before.
  std::uint32_t ModuleFileName(std::wstring& path) override {
    if (moduleError == 0) path = modulePath;
    return moduleError;
  }

  // The attempt is recorded before its result is decided, so a refused open still shows in calls.
  // On an error the pointer is not set and no "close manager" follows.
  std::uint32_t OpenManager(std::uint32_t access,
                            std::unique_ptr<ServiceManagerConnection>& manager) override {
    calls.push_back("open manager " + std::to_string(access));
    if (openError == 0) manager = std::make_unique<Connection>(*this);
    return openError;
  }

  // Returns at once: a wait shows up as an entry such as "sleep 1000", which lets tests count
  // waits without spending them.
  void Sleep(std::chrono::milliseconds duration) override {
    calls.push_back("sleep " + std::to_string(duration.count()));
  }

  std::vector<std::wstring> AdministratorFolders() override { return folders; }
  std::uint32_t RegisterEventSource(const std::wstring& name,
                                    const std::wstring& messageFile) override {
    eventSources.push_back(L"register " + name + L" " + messageFile);
    return eventSourceError;
  }
  // Shares eventSourceError with RegisterEventSource, and the call is recorded whether or not it
  // fails.
  std::uint32_t RemoveEventSource(const std::wstring& name) override {
    eventSources.push_back(L"remove " + name);
    return eventSourceError;
  }

  std::uint32_t moduleError = 0;
  // The space in the folder name matters: it makes the test of the quoted command line meaningful.
  std::wstring modulePath = L"/opt/halcy tools/Halcy_Tovi-Service";
  std::uint32_t openError = 0;
  std::uint32_t createError = 0;
  // Empty until CreateService is called, and filled even when that call then fails.
  std::optional<ServiceConfig> created;
  std::uint32_t openServiceError = 0;
  std::uint32_t stopError = 0;
  std::uint32_t stopState = ServiceStopPending;
  std::vector<Query> queries;  // then every further query fails
  std::uint32_t deleteError = 0;
  std::uint32_t configureError = 0;
  // Empty by default, and the install tests that leave it so expect the install to go ahead: the
  // location check has an effect once there are folders to compare with.
  std::vector<std::wstring> folders;
  std::uint32_t eventSourceError = 0;
  std::vector<std::string> calls;
  std::vector<std::wstring> eventSources;

 private:
  // Refers to the fake itself and not to the connection that made it, so it stays valid after the
  // connection is destroyed, an order that install and delete do use. The fake must outlive both,
  // since their destructors write to it.
  class Service : public InstalledService {
   public:
    explicit Service(FakeServiceManager& m) : m_(m) {}
    ~Service() override { m_.calls.push_back("close service"); }
    std::uint32_t Stop(ServiceStatus& status) override {
      m_.calls.push_back("stop");
      // A refused stop leaves the status untouched, so the caller has the return code alone to go
      // by.
      if (m_.stopError == 0) status.currentState = m_.stopState;
      return m_.stopError;
    }
    std::uint32_t QueryStatus(ServiceStatus& status) override {
      m_.calls.push_back("query");
      // Past the end of the script each query fails with 6, so a command that polled without
      // heeding errors would never leave its loop.
      if (next_ >= m_.queries.size()) {
        status.currentState = 0xBAD;  // what a failed query leaves must not count
        return 6;
      }
      const Query q = m_.queries[next_++];
      status.currentState = q.state;
      return q.result;
    }
    std::uint32_t Delete() override {
      m_.calls.push_back("delete");
      return m_.deleteError;
    }
    std::uint32_t Configure(const ServiceConfig&, std::wstring& step) override {
      m_.calls.push_back("configure");
      // The step is named on failure alone. The commands print it in front of the code, as in
      // "ChangeServiceConfig2 FAILURE_ACTIONS failed w/err 0x00000078".
      if (m_.configureError != 0) step = L"ChangeServiceConfig2 FAILURE_ACTIONS";
      return m_.configureError;
    }

   private:
    FakeServiceManager& m_;
    // Position in the script. It belongs to this object, so a service opened a second time would
    // replay the queries from the first.
    std::size_t next_ = 0;
  };

  class Connection : public ServiceManagerConnection {
   public:
    explicit Connection(FakeServiceManager& m) : m_(m) {}
    ~Connection() override { m_.calls.push_back("close manager"); }
    std::uint32_t CreateService(const ServiceConfig& config,
                                std::unique_ptr<InstalledService>& service) override {
      m_.calls.push_back("create");
      m_.created = config;
      if (m_.createError == 0) service = std::make_unique<Service>(m_);
      return m_.createError;
    }
    std::uint32_t OpenService(const std::wstring& name, std::uint32_t access,
                              std::unique_ptr<InstalledService>& service) override {
      // The name is narrowed one character at a time, which is enough for the plain ASCII service
      // name used here.
      m_.calls.push_back("open service " + std::string(name.begin(), name.end()) + " " +
                         std::to_string(access));
      if (m_.openServiceError == 0) service = std::make_unique<Service>(m_);
      return m_.openServiceError;
    }

   private:
    FakeServiceManager& m_;
  };
};

class InstallCommandTest : public ::testing::Test {
 protected:
  FakeServiceManager manager;
  RecordingConsole console;
};

TEST_F(InstallCommandTest, CreatesAnAutomaticOwnProcessServiceUnderTheLocalServiceAccount) {
  InstallCommand(manager, console);
  EXPECT_EQ(console.output, L"halcy_tovi-service is installed.\n");
  ASSERT_TRUE(manager.created.has_value());
  const ServiceConfig& c = *manager.created;
  EXPECT_EQ(c.serviceName, L"halcy_tovi-service");
  EXPECT_EQ(c.displayName, L"Halcy Tovi-Service");
  // Query status, change config, start (for the restart action), delete.
  EXPECT_EQ(c.desiredAccess, 0x10016u);
  EXPECT_EQ(c.serviceType, 0x10u);
  EXPECT_EQ(c.startType, 2u);
  EXPECT_EQ(c.errorControl, 1u);
  EXPECT_EQ(c.programPath, L"/opt/halcy tools/Halcy_Tovi-Service");
  // The configuration holds the bare path and the quotes are added separately. Without them
  // Windows could take the part before the first space for the program.
  EXPECT_EQ(QuotedCommand(c.programPath), L"\"/opt/halcy tools/Halcy_Tovi-Service\"");
  EXPECT_EQ(c.account, L"NT AUTHORITY\\LocalService");
  // The manager is opened with 3 here, and with 1 by the commands that create nothing. The service
  // handle closes last, after the connection it came from.
  EXPECT_THAT(manager.calls, ElementsAre("open manager 3", "create", "configure", "close manager",
                                         "close service"));
  EXPECT_THAT(manager.eventSources,
              ElementsAre(L"register halcy_tovi-service /opt/halcy tools/Halcy_Tovi-Service"));
}

TEST_F(InstallCommandTest, RegistersTheServiceAsWindowsServicesAreSetUp) {
  InstallCommand(manager, console);
  ASSERT_TRUE(manager.created.has_value());
  const ServiceConfig& c = *manager.created;
  EXPECT_FALSE(c.description.empty());
  EXPECT_TRUE(c.delayedStart);
  EXPECT_EQ(c.sidType, 1u);  // SERVICE_SID_TYPE_UNRESTRICTED
  EXPECT_THAT(c.requiredPrivileges,
              ElementsAre(L"SeChangeNotifyPrivilege", L"SeImpersonatePrivilege"));
  // Restarted twice, 5 s after each failure, then left stopped.
  using std::chrono::milliseconds;
  EXPECT_THAT(c.failureActions,
              ElementsAre(FailureAction{FailureActionType::Restart, milliseconds{5000}},
                          FailureAction{FailureActionType::Restart, milliseconds{5000}},
                          FailureAction{FailureActionType::None, milliseconds{0}}));
  // One day: after that long without a failure Windows counts from zero again, and the two
  // restarts are available once more.
  EXPECT_EQ(c.failureResetSeconds, 86400u);
  // Without this flag Windows applies the actions only when the process dies without reporting
  // that it stopped. With it, a service that reports stopped with an error code is restarted as
  // well.
  EXPECT_TRUE(c.failureActionsOnErrorExit);
}

// A service whose settings cannot all be made is taken back, so that the
// next -install starts clean.
TEST_F(InstallCommandTest, SettingsThatCannotBeMadeRemoveTheNewService) {
  manager.configureError = 0x78;
  InstallCommand(manager, console);
  EXPECT_EQ(console.output,
            L"ChangeServiceConfig2 FAILURE_ACTIONS failed w/err 0x00000078\n"
            L"halcy_tovi-service is not installed.\n");
  // The delete goes through the handle that creation returned, with no second open; this is why
  // the access asked for at creation includes delete.
  EXPECT_THAT(manager.calls, ElementsAre("open manager 3", "create", "configure", "delete",
                                         "close manager", "close service"));
  // The event source is registered after the settings succeed, so a service that is taken back
  // leaves none behind.
  EXPECT_TRUE(manager.eventSources.empty());
}

TEST_F(InstallCommandTest, EventSourceThatCannotBeRegisteredIsSaidButTheServiceStays) {
  manager.eventSourceError = 5;
  InstallCommand(manager, console);
  EXPECT_EQ(console.output,
            L"RegisterEventSource failed w/err 0x00000005\n"
            L"halcy_tovi-service is installed.\n");
}

TEST_F(InstallCommandTest, ProgramOutsideTheAdministratorsFoldersIsRefused) {
  manager.folders = {L"C:\\Program Files", L"C:\\Program Files (x86)"};
  manager.modulePath = L"C:\\Users\\ana\\Downloads\\Halcy_Tovi-Service.exe";
  InstallCommand(manager, console);
  EXPECT_EQ(console.output,
            L"halcy_tovi-service is not installed: "
            L"C:\\Users\\ana\\Downloads\\Halcy_Tovi-Service.exe is not in a folder only "
            L"administrators may write, so another user could replace the program or hidapi.dll. "
            L"Install it with the MSI, or copy both into a folder under C:\\Program Files and run "
            L"-install from there.\n");
  // The location is checked before the manager is opened, so a refusal leaves nothing to undo.
  EXPECT_TRUE(manager.calls.empty());

  FakeServiceManager inside;
  inside.folders = manager.folders;
  // Lies in the second of the two folders: a match with one of them is enough.
  inside.modulePath = L"C:\\Program Files (x86)\\Halcy\\Halcy_Tovi-Service.exe";
  RecordingConsole out;
  InstallCommand(inside, out);
  EXPECT_EQ(out.output, L"halcy_tovi-service is installed.\n");
}

// What the MSI's custom action runs after its ServiceInstall: the same
// settings on the service that exists, and a result the MSI can check.
TEST(ConfigureCommandTest, ConfiguresTheExistingServiceAndSaysWhetherItWorked) {
  FakeServiceManager manager;
  RecordingConsole console;
  EXPECT_TRUE(ConfigureCommand(manager, console));
  EXPECT_EQ(console.output, L"halcy_tovi-service is configured.\n");
  // 22 is 0x16, the rights asked for at creation (0x10016) without the delete bit 0x10000: this
  // command never removes the service, even when the settings fail. The handles close in the
  // opposite order to an install.
  EXPECT_THAT(manager.calls, ElementsAre("open manager 1", "open service halcy_tovi-service 22",
                                         "configure", "close service", "close manager"));

  FakeServiceManager failing;
  failing.configureError = 5;
  RecordingConsole out;
  EXPECT_FALSE(ConfigureCommand(failing, out));
  EXPECT_EQ(out.output, L"ChangeServiceConfig2 FAILURE_ACTIONS failed w/err 0x00000005\n");

  FakeServiceManager missing;
  missing.openServiceError = 0x424;
  RecordingConsole none;
  EXPECT_FALSE(ConfigureCommand(missing, none));
  EXPECT_EQ(none.output, L"OpenService failed w/err 0x00000424\n");
}

// Upper and lower case count as equal, and so do both kinds of slash. A path with an empty, "." or
// ".." step is refused outright, without working out where it leads.
TEST(IsInsideFolderTest, OnlyPathsBelowTheFolderByNamedSteps) {
  struct Case {
    const wchar_t* path;
    bool inside;
  };
  const Case cases[] = {
      {L"C:\\Program Files\\Halcy\\Halcy_Tovi-Service.exe", true},
      {L"c:\\PROGRAM FILES\\halcy\\x.exe", true},
      {L"C:\\Program Files/Halcy/x.exe", true},
      {L"C:\\Program Files\\x.exe", true},
      // Beside the folder, the folder itself, or out of it again.
      {L"C:\\Program FilesX\\x.exe", false},
      {L"C:\\Program Files", false},
      {L"C:\\Program Files\\", false},
      {L"C:\\Program Files\\..\\Users\\x.exe", false},
      {L"C:\\Program Files\\Halcy\\.\\x.exe", false},
      {L"C:\\Program Files\\Halcy\\\\x.exe", false},
      {L"D:\\Program Files\\x.exe", false},
      {L"", false},
  };
  for (const Case& c : cases) {
    // The folder is given here with a trailing backslash, while the refusal test lists its folders
    // without one; both forms have to work.
    EXPECT_EQ(IsInsideFolder(c.path, L"C:\\Program Files\\"), c.inside)
        << std::string(c.path, c.path + std::wcslen(c.path));
  }
  // An empty folder must match nothing, although as a bare prefix it would match every path.
  EXPECT_FALSE(IsInsideFolder(L"C:\\x.exe", L""));
}

TEST_F(InstallCommandTest, EachFailureIsOneLineWithItsCode) {
  struct Case {
    std::uint32_t moduleError, openError, createError;
    const wchar_t* output;
  };
  const Case cases[] = {
      {122, 0, 0, L"GetModuleFileName failed w/err 0x0000007a\n"},
      {0, 5, 0, L"OpenSCManager failed w/err 0x00000005\n"},
      {0, 0, 0x431, L"CreateService failed w/err 0x00000431\n"},
  };
  // Each row makes one step fail and needs a fresh fake. Codes print as eight hexadecimal digits,
  // so 122 comes out as 0x0000007a.
  for (const Case& c : cases) {
    FakeServiceManager m;
    m.moduleError = c.moduleError;
    m.openError = c.openError;
    m.createError = c.createError;
    RecordingConsole out;
    InstallCommand(m, out);
    EXPECT_EQ(out.output, c.output);
  }
}

// One run of the delete command: stopState is what a successful stop reports, queries are the
// answers that follow it, and sleeps is the expected number of one-second waits, equal to the dots
// in the output.
struct DeleteCase {
  const char* name;
  std::uint32_t openServiceError;
  std::uint32_t stopError;
  std::uint32_t stopState;
  std::vector<Query> queries;
  std::uint32_t deleteError;
  const wchar_t* output;
  int sleeps;
};

class DeleteCommandTest : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(DeleteCommandTest, StopsWhileStopPendingOneDotASecondThenDeletes) {
  const DeleteCase& c = GetParam();
  FakeServiceManager manager;
  manager.openServiceError = c.openServiceError;
  manager.stopError = c.stopError;
  manager.stopState = c.stopState;
  manager.queries = c.queries;
  manager.deleteError = c.deleteError;
  RecordingConsole console;
  DeleteCommand(manager, console);
  EXPECT_EQ(console.output, c.output);
  EXPECT_EQ(std::count(manager.calls.begin(), manager.calls.end(), "sleep 1000"), c.sleeps);
  EXPECT_EQ(manager.calls.front(), "open manager 1");
  // With no service to open there is nothing to delete, so these checks apply to the other cases.
  // They include the one where the delete fails: it is still attempted, and both handles still
  // close.
  if (c.openServiceError == 0) {
    // 65572 is 0x10024: the delete bit 0x10000, with 0x20 to stop and 0x4 to query the status.
    EXPECT_EQ(manager.calls[1], "open service halcy_tovi-service 65572");
    EXPECT_THAT(std::vector(manager.calls.end() - 3, manager.calls.end()),
                ElementsAre("delete", "close manager", "close service"));
    // The event source goes with the service, and only then.
    EXPECT_EQ(manager.eventSources.size(), c.deleteError == 0 ? 1u : 0u);
  }
}

// "Running" traced: the stop reports 3 (stop pending), the queries give 3, 3 and 1 (stopped), so
// there are three waits and three dots. "QueryFailsLater" gets one 3 and then an error, which ends
// the loop after two dots with the state still pending. A service that fails to stop is deleted
// all the same. Error 1062 from the stop means it was not running, so nothing about stopping is
// printed. The names become part of the test names and must be unique, made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteCommandTest,
    ::testing::Values(
        DeleteCase{"Running",
                   0,
                   0,
                   3,
                   {{0, 3}, {0, 3}, {0, 1}},
                   0,
                   L"Stopping halcy_tovi-service...\nhalcy_tovi-service is stopped.\n"
                   L"halcy_tovi-service is removed.\n",
                   3},
        DeleteCase{"StoppedAtFirstQuery",
                   0,
                   0,
                   3,
                   {{0, 1}},
                   0,
                   L"Stopping halcy_tovi-service.\nhalcy_tovi-service is stopped.\n"
                   L"halcy_tovi-service is removed.\n",
                   1},
        DeleteCase{"AlreadyStopped", 0, 1062, 0, {}, 0, L"halcy_tovi-service is removed.\n", 0},
        DeleteCase{"NotInstalled", 0x424, 0, 0, {}, 0, L"OpenService failed w/err 0x00000424\n", 0},
        // A failed query keeps the state last known: stop pending here.
        DeleteCase{"QueryFailsAtOnce",
                   0,
                   0,
                   3,
                   {},
                   0,
                   L"Stopping halcy_tovi-service.\nhalcy_tovi-service failed to stop.\n"
                   L"halcy_tovi-service is removed.\n",
                   1},
        DeleteCase{"QueryFailsLater",
                   0,
                   0,
                   3,
                   {{0, 3}},
                   0,
                   L"Stopping halcy_tovi-service..\nhalcy_tovi-service failed to stop.\n"
                   L"halcy_tovi-service is removed.\n",
                   2},
        DeleteCase{"StopsAtSomeOtherState",
                   0,
                   0,
                   3,
                   {{0, 4}},
                   0,
                   L"Stopping halcy_tovi-service.\nhalcy_tovi-service failed to stop.\n"
                   L"halcy_tovi-service is removed.\n",
                   1},
        DeleteCase{
            "DeleteFails", 0, 1062, 0, {}, 0x430, L"DeleteService failed w/err 0x00000430\n", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeleteCommandManagerTest, ManagerThatCannotBeOpenedEndsAtOnce) {
  FakeServiceManager manager;
  manager.openError = 5;
  RecordingConsole console;
  DeleteCommand(manager, console);
  EXPECT_EQ(console.output, L"OpenSCManager failed w/err 0x00000005\n");
  // No connection was made, so there is no "close manager" entry either.
  EXPECT_THAT(manager.calls, ElementsAre("open manager 1"));
}

}  // namespace
}  // namespace halcy
