// The person at the keyboard: who outside the users' group is served, decided
// from the login sessions a fake login manager reports; then the same through
// the real socket, with forked children as other users.

#include "serving/seat_access.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devices/driver_settings.h"
#include "halcy_client.h"
#include "models/model_list.h"
#include "registry/device_registry.h"
#include "serving/pipe_server.h"
#include "serving/request_handler.h"
#include "support/socket_client.h"

namespace halcy {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kUser = 4301;
constexpr std::uint32_t kOtherUser = 4302;
constexpr std::int32_t kPid = 777;

// A login manager as a table: the session of each process, the sessions of
// each user. Records the processes it was asked about.
class FakeLoginSessions : public LoginSessions {
 public:
  std::optional<LoginSession> SessionOfProcess(std::int32_t pid) override {
    std::lock_guard lock(mutex);
    asked.push_back(pid);
    if (anyProcess) return anyProcess;
    auto found = ofProcess.find(pid);
    if (found == ofProcess.end()) return std::nullopt;
    return found->second;
  }
  void SetAnyProcess(std::optional<LoginSession> session) {
    std::lock_guard lock(mutex);
    anyProcess = std::move(session);
    asked.clear();
  }
  std::vector<std::int32_t> Asked() {
    std::lock_guard lock(mutex);
    return asked;
  }
  std::vector<LoginSession> SessionsOfUser(std::uint32_t uid) override {
    std::lock_guard lock(mutex);
    auto found = ofUser.find(uid);
    return found == ofUser.end() ? std::vector<LoginSession>{} : found->second;
  }

  std::mutex mutex;
  std::map<std::int32_t, LoginSession> ofProcess;
  std::map<std::uint32_t, std::vector<LoginSession>> ofUser;
  std::optional<LoginSession> anyProcess;  // for processes whose pid the test cannot know
  std::vector<std::int32_t> asked;
};

LoginSession Seat(std::uint32_t uid, bool active) { return {uid, "seat0", active, false}; }
LoginSession Ssh(std::uint32_t uid) { return {uid, "", true, true}; }
LoginSession Seatless(std::uint32_t uid) { return {uid, "", true, false}; }

struct SeatCase {
  const char* name;
  bool member;
  std::optional<LoginSession> processSession;
  std::vector<LoginSession> userSessions;
  SeatVerdict expected;
};

class SeatAccessTableTest : public ::testing::TestWithParam<SeatCase> {};

TEST_P(SeatAccessTableTest, Verdict) {
  const SeatCase& c = GetParam();
  FakeLoginSessions sessions;
  if (c.processSession) sessions.ofProcess[kPid] = *c.processSession;
  sessions.ofUser[kUser] = c.userSessions;
  const SeatVerdict verdict = DecideSeatAccess(sessions, SeatPeer{kPid, kUser, c.member});
  EXPECT_EQ(static_cast<int>(verdict), static_cast<int>(c.expected));
  EXPECT_EQ(SeatAllows(verdict),
            c.expected == SeatVerdict::Member || c.expected == SeatVerdict::ActiveLocalSeat);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SeatAccessTableTest,
    ::testing::Values(
        SeatCase{"member_without_session", true, std::nullopt, {}, SeatVerdict::Member},
        SeatCase{"member_over_ssh", true, Ssh(kUser), {Ssh(kUser)}, SeatVerdict::Member},
        SeatCase{"active_local_seat", false, Seat(kUser, true), {}, SeatVerdict::ActiveLocalSeat},
        SeatCase{"inactive_seat_session",
                 false,
                 Seat(kUser, false),
                 {Seat(kUser, false)},
                 SeatVerdict::InactiveSession},
        // The process's own session decides, even with the user also at the seat.
        SeatCase{"ssh_while_also_at_the_seat",
                 false,
                 Ssh(kUser),
                 {Seat(kUser, true), Ssh(kUser)},
                 SeatVerdict::RemoteSession},
        SeatCase{"remote_with_a_seat",
                 false,
                 LoginSession{kUser, "seat0", true, true},
                 {},
                 SeatVerdict::RemoteSession},
        SeatCase{"session_without_seat", false, Seatless(kUser), {}, SeatVerdict::NoSeatSession},
        // su into this user inside someone else's active seat session.
        SeatCase{"other_users_session",
                 false,
                 Seat(kOtherUser, true),
                 {},
                 SeatVerdict::OtherUsersSession},
        // A user service: in no session, judged by the user's own sessions.
        SeatCase{"user_service_of_the_user_at_the_seat",
                 false,
                 std::nullopt,
                 {Ssh(kUser), Seat(kUser, true)},
                 SeatVerdict::ActiveLocalSeat},
        SeatCase{"user_service_of_a_remote_user",
                 false,
                 std::nullopt,
                 {Ssh(kUser)},
                 SeatVerdict::RemoteSession},
        SeatCase{"user_service_of_an_inactive_user",
                 false,
                 std::nullopt,
                 {Ssh(kUser), Seat(kUser, false)},
                 SeatVerdict::InactiveSession},
        SeatCase{"no_session_at_all", false, std::nullopt, {}, SeatVerdict::NoSeatSession}),
    [](const ::testing::TestParamInfo<SeatCase>& info) { return std::string(info.param.name); });

// --- through the socket --------------------------------------------------------

const Bytes kVersionRequest = {0, 0, 0, 0, 1, 0, 15};

gid_t UsersGroup() {
  group* entry = getgrnam("users");
  return entry != nullptr ? entry->gr_gid : static_cast<gid_t>(-1);
}

// Runs `body` in a child as `uid` with `groups`; its return value is the exit code.
int RunAs(uid_t uid, std::vector<gid_t> groups, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(groups.size(), groups.data()) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      _exit(120);
    }
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int ConnectRaw(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The first record the service sends, without asking anything.
Bytes FirstRecord(int fd) {
  pollfd entry{fd, POLLIN, 0};
  if (poll(&entry, 1, 5000) != 1) return {};
  std::uint8_t buffer[1024];
  ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  // A close racing our request is reported first; the record still waits.
  if (n < 0 && errno == ECONNRESET) n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  return n > 0 ? Bytes(buffer, buffer + n) : Bytes{};
}

class SeatSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    if (UsersGroup() == static_cast<gid_t>(-1)) GTEST_SKIP() << "no group 'users'";
    ASSERT_EQ(chmod(dir_.Path("").c_str(), 0755), 0);
    PipeServerOptions options{.group = "users"};
    options.seats = sessions_;
    server_ = std::make_unique<PipeServer>(handler_, endpoint_, std::move(options));
    ASSERT_TRUE(server_->Listen()) << server_->LastError();
    thread_ = std::thread([this] { server_->RunPipeServer(); });
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  // 0: served; 13: refused with the record for `reason` and the connection
  // then closed; anything else: something else happened.
  int VersionAs(uid_t uid, std::vector<gid_t> groups, std::uint8_t reason = 0) {
    return RunAs(uid, std::move(groups), [&] {
      const int fd = ConnectRaw(endpoint_);
      if (fd < 0) return 100;
      if (send(fd, kVersionRequest.data(), kVersionRequest.size(), MSG_NOSIGNAL) < 0) {
        // Already refused and closed: the record still waits to be read.
      }
      const Bytes first = FirstRecord(fd);
      if (first.size() > kHeaderSize && first[6] == StatusResult) return 0;
      const Bytes refusal = {0, 0, 0, 0, 0, 0, StatusNotAllowed, reason};
      if (first != refusal) return 101;
      std::uint8_t byte;
      return recv(fd, &byte, 1, 0) == 0 ? 13 : 102;
    });
  }

  testing::TempDir dir_;
  std::string endpoint_ = dir_.Path("halcy_pipe");
  DeviceRegistry registry_{MakeDeviceFactory(DriverSettings{})};
  RequestHandler handler_{registry_};
  std::shared_ptr<FakeLoginSessions> sessions_ = std::make_shared<FakeLoginSessions>();
  std::unique_ptr<PipeServer> server_;
  std::thread thread_;
};

TEST_F(SeatSocketTest, SocketIsOpenToAllAndTheServiceDecides) {
  struct stat info {};
  ASSERT_EQ(lstat(endpoint_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666u);
  EXPECT_EQ(info.st_gid, UsersGroup());

  // Members never need the login manager.
  EXPECT_EQ(VersionAs(kUser, {UsersGroup()}), 0);
  EXPECT_TRUE(sessions_->Asked().empty());

  // Nobody at the seat: refused with the reason, then let go.
  EXPECT_EQ(VersionAs(kUser, {}, NotAllowedNoSeat), 13);
  sessions_->SetAnyProcess(Ssh(kUser));
  EXPECT_EQ(VersionAs(kUser, {}, NotAllowedRemote), 13);
  sessions_->SetAnyProcess(Seat(kOtherUser, true));
  EXPECT_EQ(VersionAs(kUser, {}, NotAllowedOtherUser), 13);

  // The user at the keyboard is served; the process asked about is the client's.
  sessions_->SetAnyProcess(Seat(kUser, true));
  EXPECT_EQ(VersionAs(kUser, {}), 0);
  const std::vector<std::int32_t> asked = sessions_->Asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0], getpid());
  EXPECT_GT(asked[0], 0);
}

// What a client shows: the refusal as its reason, on the first request.
TEST_F(SeatSocketTest, ClientReportsTheRefusalAsNotAllowed) {
  sessions_->SetAnyProcess(LoginSession{kUser, "seat0", false, false});
  const int status = RunAs(kUser, {}, [&] {
    client::Connection connection;
    if (!connection.Connect(endpoint_)) return 100;
    Bytes reply;
    if (connection.Exchange(kVersionRequest, reply, std::chrono::seconds(5))) return 101;
    const std::string text = connection.Error().text;
    const bool clear = connection.Error().kind == client::ErrorKind::AccessDenied &&
                       text.rfind("not allowed: ", 0) == 0 &&
                       text.find("not the active one") != std::string::npos &&
                       text.find("join halcy-users or use the local seat") != std::string::npos;
    return clear ? 0 : 102;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace halcy
