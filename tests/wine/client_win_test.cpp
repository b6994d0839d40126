// The client library's named-pipe transport against the real server.
#include <gtest/gtest.h>
#include <windows.h>
// Token groups, access checks and handle information; after <windows.h>.
#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "halcy_client.h"
#include "hidsim.h"
#include "registry/device_registry.h"
#include "serving/pipe_server.h"
#include "serving/request_handler.h"
#include "support/test_device.h"

namespace halcy {
namespace {

using client::Connection;
using client::ErrorKind;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const Bytes kVersionRequest = {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 15};
const Bytes kVersionReply = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x00,
                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// Kind 2 is no request: the server answers nothing.
const Bytes kUnanswered = {0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 15};

std::string UniquePipeName() {
  static std::atomic<int> counter{0};
  return "\\\\.\\PIPE\\halcy_client_test_" + std::to_string(GetCurrentProcessId()) + "_" +
         std::to_string(++counter);
}

class ClientWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hidsim::Bus::Instance().Reset();
    ASSERT_TRUE(server_->Listen()) << server_->LastError();
    thread_ = std::thread([this] { server_->RunPipeServer(); });
  }
  void TearDown() override {
    StopServer();
    hidsim::Bus::Instance().Reset();
  }
  void StopServer() {
    if (!thread_.joinable()) return;
    server_->Stop();
    thread_.join();
  }

  std::shared_ptr<testing::TestFactoryOptions> options_ =
      std::make_shared<testing::TestFactoryOptions>();
  DeviceRegistry registry_{testing::MakeTestFactory(options_), testing::kTestTable};
  RequestHandler handler_{registry_};
  std::string name_ = UniquePipeName();
  std::unique_ptr<PipeServer> server_ = std::make_unique<PipeServer>(handler_, name_);
  std::thread thread_;
};

TEST_F(ClientWinTest, ExchangeGetsTheByteExactReply) {
  Connection connection;
  ASSERT_TRUE(connection.Connect(name_)) << connection.Error().text;
  Bytes reply;
  ASSERT_TRUE(connection.Exchange(kVersionRequest, reply, 2s)) << connection.Error().text;
  EXPECT_EQ(reply, kVersionReply);
  ASSERT_TRUE(connection.Exchange(kVersionRequest, reply, 2s));
  EXPECT_EQ(reply, kVersionReply);
}

TEST_F(ClientWinTest, NoPipeMeansNotRunning) {
  Connection connection;
  EXPECT_FALSE(connection.Connect(UniquePipeName(), 100ms));
  EXPECT_EQ(connection.Error().kind, ErrorKind::NotRunning);
  EXPECT_FALSE(connection.IsOpen());
}

// A fifth client is taken in and waits for one of the four slots; a sixth
// finds the pipe busy and waits for an instance within its time-out.
TEST_F(ClientWinTest, FifthWaitsForASlotAndASixthForAnInstance) {
  std::vector<Connection> four(4);
  Bytes reply;
  for (Connection& c : four) {
    ASSERT_TRUE(c.Connect(name_)) << c.Error().text;
    ASSERT_TRUE(c.Exchange(kVersionRequest, reply, 2s)) << c.Error().text;
  }
  Connection fifth;
  ASSERT_TRUE(fifth.Connect(name_, 100ms)) << fifth.Error().text;
  ASSERT_TRUE(fifth.Send(kVersionRequest));
  EXPECT_FALSE(fifth.Receive(reply, 100ms));
  Connection sixth;
  EXPECT_FALSE(sixth.Connect(name_, 100ms));
  EXPECT_EQ(sixth.Error().kind, ErrorKind::Timeout);

  std::thread leaver([&] {
    Sleep(50);
    four[0].Close();
  });
  ASSERT_TRUE(fifth.Receive(reply, 5s)) << fifth.Error().text;
  EXPECT_EQ(reply, kVersionReply);
  EXPECT_TRUE(sixth.Connect(name_, 5s)) << sixth.Error().text;
  leaver.join();
}

TEST_F(ClientWinTest, ReceiveTimesOutWithTicksAndLosesNothing) {
  Connection connection;
  ASSERT_TRUE(connection.Connect(name_));
  ASSERT_TRUE(connection.Send(kUnanswered));
  Bytes reply;
  int ticks = 0;
  EXPECT_FALSE(connection.Receive(
      reply, 60ms, [&](std::chrono::milliseconds) { ++ticks; }, 20ms));
  EXPECT_EQ(connection.Error().kind, ErrorKind::Timeout);
  EXPECT_GE(ticks, 1);
  ASSERT_TRUE(connection.Exchange(kVersionRequest, reply, 2s)) << connection.Error().text;
  EXPECT_EQ(reply, kVersionReply);
}

TEST_F(ClientWinTest, ServerThatEndsClosesTheConnection) {
  Connection connection;
  ASSERT_TRUE(connection.Connect(name_));
  StopServer();
  Bytes reply;
  EXPECT_FALSE(connection.Exchange(kVersionRequest, reply, 2s));
  EXPECT_EQ(connection.Error().kind, ErrorKind::Closed) << connection.Error().text;
}

// A token standing for one kind of caller: this process's token with the
// given groups made deny-only (the user SID among them stands for another
// account), as Windows filters an administrator's token under UAC.
HANDLE FilteredToken(HANDLE from, const std::vector<std::wstring>& denyOnly, DWORD flags) {
  std::vector<PSID> sids;
  std::vector<SID_AND_ATTRIBUTES> disabled;
  for (const std::wstring& text : denyOnly) {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(text.c_str(), &sid)) return nullptr;
    sids.push_back(sid);
    disabled.push_back({sid, 0});
  }
  HANDLE restricted = nullptr;
  const BOOL made = CreateRestrictedToken(from, flags, static_cast<DWORD>(disabled.size()),
                                          disabled.data(), 0, nullptr, 0, nullptr, &restricted);
  for (PSID sid : sids) LocalFree(sid);
  if (!made) return nullptr;
  HANDLE impersonation = nullptr;
  DuplicateToken(restricted, SecurityIdentification, &impersonation);
  CloseHandle(restricted);
  return impersonation;
}

std::wstring SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return {};
  std::wstring result = text;
  LocalFree(text);
  return result;
}

// The token's logon SID: one that a token of another session or account
// does not hold.
std::wstring TokenLogonSid(HANDLE token) {
  std::uint8_t buffer[4096];
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenGroups, buffer, sizeof buffer, &size)) return {};
  const auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer);
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    if (groups->Groups[i].Attributes & SE_GROUP_LOGON_ID) return SidText(groups->Groups[i].Sid);
  }
  return {};
}

// The access a live handle was opened with, as the system recorded it.
ACCESS_MASK GrantedAccessOf(HANDLE handle) {
  PUBLIC_OBJECT_BASIC_INFORMATION info{};
  ULONG size = 0;
  if (NtQueryObject(handle, ObjectBasicInformation, &info, sizeof info, &size) != 0) return 0;
  return info.GrantedAccess;
}

// Wine grants any access a pipe's DACL would refuse, so the decision Windows
// makes is taken here by AccessCheck, against the security descriptor the
// server really set, read back from the live pipe, for the access the client
// library (halcyctl, the C API and halcy-openrgb connect through it) really
// asked, as recorded on its handle.
TEST_F(ClientWinTest, EachCallerIsGrantedExactlyWhatItsClientAsksOfThePipe) {
  HANDLE self = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &self));
  // This process does not run as the service, so a SID of its token stands
  // for the service's: the server grants it in the service SID's place, the
  // service stand-in holds it, and the other tokens hold it deny-only (Wine
  // ignores a deny-only user SID, so the user SID cannot serve).
  const std::wstring serviceStandIn = TokenLogonSid(self);
  ASSERT_FALSE(serviceStandIn.empty());
  StopServer();
  PipeServerOptions options;
  options.ownerSid = serviceStandIn;
  server_ = std::make_unique<PipeServer>(handler_, name_, options);
  ASSERT_TRUE(server_->Listen()) << server_->LastError();
  thread_ = std::thread([this] { server_->RunPipeServer(); });

  Connection connection;
  ASSERT_TRUE(connection.Connect(name_)) << connection.Error().text;
  const HANDLE pipe = LongToHandle(connection.Fd());
  const ACCESS_MASK clientAsks = GrantedAccessOf(pipe);
  ASSERT_EQ(clientAsks, static_cast<ACCESS_MASK>(FILE_GENERIC_READ | FILE_WRITE_DATA));

  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(
                pipe, SE_KERNEL_OBJECT,
                OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                nullptr, nullptr, nullptr, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));

  const std::wstring& other = serviceStandIn;
  const std::wstring admins = L"S-1-5-32-544", interactive = L"S-1-5-4";
  // Wine's administrator token carries its UAC-filtered twin.
  HANDLE linked = self;
  TOKEN_LINKED_TOKEN link{};
  DWORD size = 0;
  const bool hasLinked =
      GetTokenInformation(self, TokenLinkedToken, &link, sizeof link, &size) && link.LinkedToken;
  if (hasLinked) linked = link.LinkedToken;

  struct Caller {
    const char* name;
    HANDLE token;
    bool isUser;     // may read and write data
    bool isService;  // full access
  };
  const Caller callers[] = {
      {"interactive standard user", FilteredToken(self, {other, admins}, DISABLE_MAX_PRIVILEGE),
       true, false},
      {hasLinked ? "UAC-filtered administrator (linked token)"
                 : "UAC-filtered administrator (Administrators deny-only)",
       FilteredToken(linked, {other, admins}, 0), true, false},
      {"network logon", FilteredToken(self, {other, admins, interactive}, DISABLE_MAX_PRIVILEGE),
       false, false},
      {"the service", FilteredToken(self, {admins, interactive}, 0), true, true},
  };
  struct Right {
    const char* name;
    ACCESS_MASK mask;
    bool forUsers;
  };
  const Right rights[] = {
      {"client library", clientAsks, true},
      {"GENERIC_READ|GENERIC_WRITE", GENERIC_READ | GENERIC_WRITE, false},
      {"FILE_CREATE_PIPE_INSTANCE", FILE_CREATE_PIPE_INSTANCE, false},
  };
  GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                             FILE_ALL_ACCESS};
  std::printf("the client library opens the pipe asking 0x%lx\n", clientAsks);
  std::printf("%-44s", "token \\ right");
  for (const Right& right : rights) std::printf(" | %-26s", right.name);
  std::printf("\n");
  for (const Caller& caller : callers) {
    ASSERT_NE(caller.token, nullptr) << caller.name << ": " << GetLastError();
    std::printf("%-44s", caller.name);
    for (const Right& right : rights) {
      ACCESS_MASK wanted = right.mask;
      MapGenericMask(&wanted, &mapping);
      PRIVILEGE_SET privileges{};
      DWORD privilegesSize = sizeof privileges;
      DWORD granted = 0;
      BOOL allowed = FALSE;
      ASSERT_TRUE(AccessCheck(descriptor, caller.token, wanted, &mapping, &privileges,
                              &privilegesSize, &granted, &allowed))
          << GetLastError();
      std::printf(" | %-26s", allowed ? "granted" : "denied");
      const bool expected = caller.isService || (caller.isUser && right.forUsers);
      EXPECT_EQ(allowed != FALSE, expected) << caller.name << ", " << right.name;
    }
    std::printf("\n");
    CloseHandle(caller.token);
  }
  if (hasLinked) CloseHandle(link.LinkedToken);
  CloseHandle(self);
  LocalFree(descriptor);
}

}  // namespace
}  // namespace halcy
