// The installed service under Wine, reached over \\.\PIPE\halcy_pipe with
// three emulated keyboards. scripts/wine_test.sh starts the service with
// `sc start` and runs this with HALCY_WINE_SERVICE set; elsewhere it skips.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "halcy/client.h"
#include "halcy/settings.h"
#include "halcy_client.h"
#include "serving/pipe_server.h"

namespace halcy {
namespace {

using client::Connection;
using client::ErrorKind;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kPatience = 10s;

Bytes Le16(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

// Built in place: GCC 12 sees a false out-of-bounds copy in vector::insert.
Bytes Concat(std::initializer_list<Bytes> parts) {
  std::size_t size = 0;
  for (const Bytes& p : parts) size += p.size();
  Bytes all(size);
  std::size_t at = 0;
  for (const Bytes& p : parts) {
    for (std::uint8_t b : p) all[at++] = b;
  }
  return all;
}

const Bytes kAlto = Le16(settings::kProductIdAlto1);
const Bytes kBasso = Le16(settings::kProductIdBasso);
const Bytes kCorvo = Le16(settings::kProductIdCorvo);

class ServiceUnderWineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("HALCY_WINE_SERVICE") == nullptr) {
      GTEST_SKIP() << "needs the installed, running service (scripts/wine_test.sh)";
    }
  }

  Bytes Exchange(Connection& connection, const Bytes& request) {
    Bytes reply;
    EXPECT_TRUE(connection.Exchange(request, reply, kPatience)) << connection.Error().text;
    return reply;
  }
  Bytes Ask(const Bytes& request) {
    Connection connection;
    EXPECT_TRUE(connection.Connect(DefaultPipeEndpoint(), kPatience)) << connection.Error().text;
    return Exchange(connection, request);
  }

  const Bytes kVersionRequest = {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 15};
  const Bytes kVersionReply = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
                               0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
};

TEST_F(ServiceUnderWineTest, ListsTheThreeKeyboardsByteForByte) {
  EXPECT_EQ(Ask({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
            (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x15, 0x00, 0xFE, 0xFF, 0xFF, 0x01, 0xFE,
                   0xFF, 0xFF, 0x02, 0xFE, 0xFF, 0xFF}));
  // Product id, device id and the version each emulated keyboard reports.
  EXPECT_EQ(Ask({0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 13}),
            Concat({{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
                    kAlto,
                    {0x00, 0xFE, 0xFF, 0xFF, 0x01, 0x04, 0x02},
                    kBasso,
                    {0x01, 0xFE, 0xFF, 0xFF, 0x21, 0x00, 0x00},
                    kCorvo,
                    {0x02, 0xFE, 0xFF, 0xFF, 0x01, 0x03, 0x00}}));
}

// Each answer below is the emulated keyboard's own: an Alto acknowledge, the
// Basso's acknowledges, a Corvo reply frame.
TEST_F(ServiceUnderWineTest, EachModelAnswersByteForByte) {
  struct Case {
    const char* model;
    Bytes request;
    Bytes reply;
  };
  const Case cases[] = {
      {"alto",
       {0x00, 0xFE, 0xFF, 0xFF, 0x01, 0x00, 40, 0, 1, 9, 0, 0xFF, 0, 0, 0,
        0,    0,    0x80, 0,    0,    0,    0,  0, 0, 0, 0, 0,    0, 0},
       Concat({{0x00, 0xFE, 0xFF, 0xFF}, kAlto, {20}})},
      {"basso",
       {0x01, 0xFE, 0xFF, 0xFF, 0x01, 0x00, 255},
       Concat({{0x01, 0xFE, 0xFF, 0xFF}, kBasso, {0}})},
      {"corvo",
       {0x02, 0xFE, 0xFF, 0xFF, 0x01, 0x00, 2, 0x10, 0x20, 0x30},
       Concat({{0x02, 0xFE, 0xFF, 0xFF}, kCorvo, {0}})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ask(c.request), c.reply) << c.model;
  }
  // Identify: data status, the version, then the keyboard's HID path.
  const Case identify[] = {
      {"alto",
       {0x00, 0xFE, 0xFF, 0xFF, 0x00, 0x00, 47},
       Concat({{0x00, 0xFE, 0xFF, 0xFF}, kAlto, {0x15, 0x01, 0x04, 0x02}})},
      {"basso",
       {0x01, 0xFE, 0xFF, 0xFF, 0x00, 0x00, 47},
       Concat({{0x01, 0xFE, 0xFF, 0xFF}, kBasso, {0x15, 0x21, 0x00, 0x00}})},
      {"corvo",
       {0x02, 0xFE, 0xFF, 0xFF, 0x00, 0x00, 47},
       Concat({{0x02, 0xFE, 0xFF, 0xFF}, kCorvo, {0x15, 0x01, 0x03, 0x00}})},
  };
  for (const Case& c : identify) {
    const Bytes reply = Ask(c.request);
    ASSERT_GT(reply.size(), c.reply.size()) << c.model;
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(c.reply.size())),
              c.reply)
        << c.model;
  }
}

std::string Utf8(const std::wstring& wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n > 0 ? n : 1), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, text.data(), n, nullptr, nullptr);
  text.resize(text.size() - 1);
  return text;
}

// The flash reads the file with the user's rights whatever token the
// service gets: the client sends its bytes ahead of the request. Folder
// names in the ANSI code page (1252 here) and outside it, given to the
// client in UTF-8 and, for the first, in the code page itself.
TEST_F(ServiceUnderWineTest, FlashesFromFoldersWithNonAsciiNames) {
  wchar_t temp[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
  const std::wstring folders[] = {L"Jos\u00e9", L"\u56fa\u4ef6 \u03a9"};
  client::Client alto;
  ASSERT_TRUE(alto.Connect()) << "connect";
  auto keyboards = alto.ListKeyboards();
  ASSERT_TRUE(keyboards) << keyboards.error;
  ASSERT_FALSE(keyboards.value.empty());
  const client::Keyboard keyboard = keyboards.value.front();
  for (const std::wstring& name : folders) {
    const std::wstring folder = std::wstring(temp) + name;
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr) ||
                GetLastError() == ERROR_ALREADY_EXISTS);
    const std::wstring file = folder + L"\\good.hex";
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(h, ":00000001FF\n", 12, &written, nullptr);
    CloseHandle(h);

    std::vector<std::string> spellings = {Utf8(file)};
    char ansi[MAX_PATH * 2];
    BOOL lossy = FALSE;
    if (WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, file.c_str(), -1, ansi, sizeof ansi,
                            nullptr, &lossy) > 0 &&
        !lossy) {
      spellings.push_back(ansi);
    }
    for (const std::string& path : spellings) {
      auto flash = alto.Flash(keyboard, path);
      EXPECT_TRUE(flash) << path << ": " << flash.error;
      EXPECT_TRUE(flash.value.finished) << path;
      EXPECT_EQ(flash.value.result, FirmwareFlashed) << path;
      std::printf("flashed from %s (%zu bytes of path) in %.1f s\n", Utf8(file).c_str(),
                  path.size(), flash.value.seconds);
    }
    DeleteFileW(file.c_str());
    RemoveDirectoryW(folder.c_str());
  }
}

TEST_F(ServiceUnderWineTest, FifthClientIsServedAfterOneOfFourLeaves) {
  std::vector<Connection> four(4);
  for (Connection& c : four) {
    ASSERT_TRUE(c.Connect(DefaultPipeEndpoint(), kPatience)) << c.Error().text;
    EXPECT_EQ(Exchange(c, kVersionRequest), kVersionReply);
  }
  // The fifth is taken in and waits for a slot; a sixth finds the pipe busy.
  Connection fifth;
  ASSERT_TRUE(fifth.Connect(DefaultPipeEndpoint(), 200ms)) << fifth.Error().text;
  ASSERT_TRUE(fifth.Send(kVersionRequest));
  Bytes reply;
  EXPECT_FALSE(fifth.Receive(reply, 200ms));
  Connection sixth;
  EXPECT_FALSE(sixth.Connect(DefaultPipeEndpoint(), 200ms));
  EXPECT_EQ(sixth.Error().kind, ErrorKind::Timeout) << sixth.Error().text;
  four[0].Close();
  ASSERT_TRUE(fifth.Receive(reply, kPatience)) << fifth.Error().text;
  EXPECT_EQ(reply, kVersionReply);
  for (std::size_t i = 1; i < four.size(); ++i) {
    EXPECT_EQ(Exchange(four[i], kVersionRequest), kVersionReply);
  }
}

// The installed service through the service control manager's own calls,
// as `sc` uses them.
class ServiceManagerClient {
 public:
  ServiceManagerClient() {
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager_) {
      service_ = OpenServiceW(manager_, L"halcy_tovi-service",
                              SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
    }
  }
  ~ServiceManagerClient() {
    if (service_) CloseServiceHandle(service_);
    if (manager_) CloseServiceHandle(manager_);
  }
  bool Ok() const { return service_ != nullptr; }
  SC_HANDLE Service() const { return service_; }
  // Polls every 10 ms until the service is in `state`, up to `limit`.
  bool WaitForState(DWORD state, std::chrono::milliseconds limit, SERVICE_STATUS& status) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < limit) {
      if (QueryServiceStatus(service_, &status) && status.dwCurrentState == state) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

// Run by scripts/wine_service_test.sh with the service installed and stopped.
class StoppedServiceUnderWineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("HALCY_WINE_SERVICE_STOPPED") == nullptr) {
      GTEST_SKIP() << "needs the installed, stopped service (scripts/wine_test.sh)";
    }
    ASSERT_TRUE(manager_.Ok()) << GetLastError();
  }
  ServiceManagerClient manager_;
};

// Someone else holds the pipe's name: the service does not join that pipe;
// it stops at once, and the manager shows why in its exit code. The event
// log entries are checked by the script.
TEST_F(StoppedServiceUnderWineTest, PipeNameTakenStopsTheServiceWithTheCode) {
  // An automatic service: a fresh Wine server has started it already.
  SERVICE_STATUS status{};
  if (QueryServiceStatus(manager_.Service(), &status) && status.dwCurrentState != SERVICE_STOPPED) {
    ControlService(manager_.Service(), SERVICE_CONTROL_STOP, &status);
    ASSERT_TRUE(manager_.WaitForState(SERVICE_STOPPED, 30s, status));
  }
  const std::wstring name = L"\\\\.\\PIPE\\halcy_pipe";
  HANDLE squatter = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                     PIPE_UNLIMITED_INSTANCES, 1024, 1024, 0, nullptr);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(StartServiceW(manager_.Service(), 0, nullptr)) << GetLastError();
  EXPECT_TRUE(manager_.WaitForState(SERVICE_STOPPED, 20s, status)) << status.dwCurrentState;
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(squatter);
}

// Run by scripts/wine_service_test.sh with the service running: the time
// from the stop control to the stopped report, printed for the log.
class RunningServiceStopUnderWineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("HALCY_WINE_SERVICE_STOP") == nullptr) {
      GTEST_SKIP() << "needs the installed, running service (scripts/wine_test.sh)";
    }
    ASSERT_TRUE(manager_.Ok()) << GetLastError();
  }
  ServiceManagerClient manager_;
};

TEST_F(RunningServiceStopUnderWineTest, StopReachesStoppedWithExitCodeZero) {
  SERVICE_STATUS status{};
  ASSERT_TRUE(manager_.WaitForState(SERVICE_RUNNING, 20s, status));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ControlService(manager_.Service(), SERVICE_CONTROL_STOP, &status)) << GetLastError();
  ASSERT_TRUE(manager_.WaitForState(SERVICE_STOPPED, 30s, status));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf("stop control to stopped: %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
}

}  // namespace
}  // namespace halcy
