// The named-pipe server over real pipes: clients are threads of this process
// that open the pipe as any Windows client does.
#include <windows.h>
// ACL inspection; after <windows.h>.
#include <aclapi.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hidsim.h"
#include "registry/device_registry.h"
#include "serving/pipe_server.h"
#include "serving/request_handler.h"
#include "support/test_device.h"

namespace halcy {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::kTestTable;
using testing::TestDevice;
using testing::TestFactoryOptions;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kAltoId = kFirstDeviceId;
constexpr std::uint8_t kEcho = 0x10;     // answered with its arguments
constexpr std::uint8_t kNoReply = 0x11;  // answered with nothing
constexpr std::uint8_t kHold = 0x12;     // held until the test lets it go

const Bytes kVersionRequest = {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 15};
const Bytes kVersionReply = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x00,
                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Built in place: GCC 12 sees a false out-of-bounds copy in vector::insert.
Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes both(a.size() + b.size());
  std::copy(a.begin(), a.end(), both.begin());
  std::copy(b.begin(), b.end(), both.begin() + static_cast<std::ptrdiff_t>(a.size()));
  return both;
}

Bytes EchoRequest(const Bytes& arguments) {
  return Concat({0x00, 0xFE, 0xFF, 0xFF, 0x00, 0x00, kEcho}, arguments);
}

Bytes EchoReply(const Bytes& arguments) {
  return Concat({0x00, 0xFE, 0xFF, 0xFF, 0x01, 0x00, 0x00}, arguments);
}

class Client {
 public:
  explicit Client(HANDLE h) : handle_(h) {}
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Handle() const { return handle_; }
  void Close() {
    if (IsOpen()) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

  bool Write(const Bytes& bytes) {
    DWORD written = 0;
    return WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
  }
  // One read of whatever the server wrote; empty on failure.
  Bytes Read() {
    std::uint8_t buffer[2048];
    DWORD got = 0;
    if (!ReadFile(handle_, buffer, sizeof buffer, &got, nullptr)) return {};
    return Bytes(buffer, buffer + got);
  }
  Bytes Transact(const Bytes& request) { return Write(request) ? Read() : Bytes{}; }
  DWORD Available() {
    DWORD available = 0;
    PeekNamedPipe(handle_, nullptr, 0, nullptr, &available, nullptr);
    return available;
  }

 private:
  HANDLE handle_;
};

std::wstring UniquePipeName() {
  static std::atomic<int> counter{0};
  return L"\\\\.\\PIPE\\halcy_test_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
         std::to_wstring(++counter);
}

std::string Narrow(const std::wstring& wide) { return std::string(wide.begin(), wide.end()); }

class PipeServerWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hidsim::Bus::Instance().Reset();
    options_->handler = [this](TestDevice& device, const PipeRequest& request,
                               PipeResponse& response) {
      {
        std::lock_guard lock(seenMutex_);
        seenLengths_.push_back(request.length);
      }
      if (request.command == kNoReply) {
        handledNoReply_.set_value();
        return;
      }
      if (request.command == kHold) {
        held_.set_value();
        release_.get_future().wait();
      }
      if (request.command == kCommandAltoFirmware) {
        // What the service read for the driver, in place of the path.
        const std::uint8_t opened = request.clientFile && request.clientFile->opened;
        const std::string contents = request.clientFile ? request.clientFile->contents : "";
        response.Fill(device.deviceId, 1, StatusResult, &opened, 1);
        std::lock_guard lock(seenMutex_);
        seenFiles_.push_back(contents);
        return;
      }
      response.Fill(device.deviceId, 1, StatusOk, request.bytes.get() + kHeaderSize,
                    request.length - kHeaderSize);
    };
    testing::PlugAlto("alto");
    registry_.RescanDevices();
    ASSERT_EQ(registry_.SnapshotDevices().size(), 1u);
    StartServer();
  }

  void TearDown() override {
    StopServer();
    hidsim::Bus::Instance().Reset();
  }

  void StartServer(PipeServerOptions options = {}) {
    server_ = std::make_unique<PipeServer>(handler_, Narrow(name_), std::move(options));
    thread_ = std::thread([this] { result_ = server_->RunPipeServer(); });
  }

  void StopServer() {
    if (!server_) return;
    server_->Stop();
    thread_.join();
    EXPECT_EQ(result_, 0);
    server_.reset();
  }

  HANDLE OpenOnce() {
    return CreateFileW(name_.c_str(), kPipeUserAccess, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }

  // Opens the pipe, waiting for the server to create it or free an instance.
  HANDLE Connect() {
    const ULONGLONG deadline = GetTickCount64() + 5000;
    while (GetTickCount64() < deadline) {
      HANDLE h = OpenOnce();
      if (h != INVALID_HANDLE_VALUE) return h;
      if (GetLastError() == ERROR_PIPE_BUSY) {
        WaitNamedPipeW(name_.c_str(), NMPWAIT_USE_DEFAULT_WAIT);
      } else {
        Sleep(1);
      }
    }
    return INVALID_HANDLE_VALUE;
  }

  std::vector<std::uint32_t> SeenLengths() {
    std::lock_guard lock(seenMutex_);
    return seenLengths_;
  }

  std::shared_ptr<TestFactoryOptions> options_ = std::make_shared<TestFactoryOptions>();
  DeviceRegistry registry_{testing::MakeTestFactory(options_), kTestTable};
  RequestHandler handler_{registry_};
  std::wstring name_ = UniquePipeName();
  std::unique_ptr<PipeServer> server_;
  std::thread thread_;
  int result_ = -1;

  std::mutex seenMutex_;
  std::vector<std::uint32_t> seenLengths_;
  std::promise<void> handledNoReply_;
  std::promise<void> held_;
  std::promise<void> release_;
  std::vector<std::string> seenFiles_;
};

Bytes FirmwareRequest(const std::string& path) {
  return Concat({0x00, 0xFE, 0xFF, 0xFF, 0x01, 0x00, kCommandAltoFirmware,
                 static_cast<std::uint8_t>(path.size())},
                Bytes(path.begin(), path.end()));
}

std::string TempPath(const char* name) {
  char directory[MAX_PATH];
  GetTempPathA(MAX_PATH, directory);
  return std::string(directory) + name + std::to_string(GetCurrentProcessId());
}

// Each instance is served on its own: a keyboard held at work keeps no other
// client waiting.
TEST_F(PipeServerWinTest, ClientHeldByItsKeyboardHoldsUpNoOtherClient) {
  Client busy(Connect());
  Client other(Connect());
  ASSERT_TRUE(busy.IsOpen() && other.IsOpen());
  ASSERT_TRUE(busy.Write({0x00, 0xFE, 0xFF, 0xFF, 0x00, 0x00, kHold}));
  held_.get_future().wait();
  EXPECT_EQ(other.Transact(kVersionRequest), kVersionReply);
  EXPECT_EQ(other.Transact({0, 0, 0, 0, 1, 0, 13}).size(), 16u);
  release_.set_value();
  EXPECT_EQ(busy.Read(), EchoReply({}));
}

// The file is opened while impersonating the client; only a disk file of
// bounded size is read. Wine grants the impersonation but checks no rights,
// so a file the client may not read can be shown only on real Windows.
TEST_F(PipeServerWinTest, FirmwareFileIsReadForTheDriverOnlyWhenItIsABoundedDiskFile) {
  const std::string good = TempPath("halcy_fw_good");
  const std::string big = TempPath("halcy_fw_big");
  const std::string folder = TempPath("halcy_fw_dir");
  {
    HANDLE file = CreateFileA(good.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, ":00000001FF\n", 12, &written, nullptr);
    CloseHandle(file);
    file = CreateFileA(big.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    LARGE_INTEGER size{};
    size.QuadPart = static_cast<LONGLONG>(kMaxClientFileSize) + 1;
    SetFilePointerEx(file, size, nullptr, FILE_BEGIN);
    SetEndOfFile(file);
    CloseHandle(file);
    CreateDirectoryA(folder.c_str(), nullptr);
  }
  Client client(Connect());
  ASSERT_TRUE(client.IsOpen());
  const Bytes opened = {0x00, 0xFE, 0xFF, 0xFF, 0x01, 0x00, StatusResult, 1};
  const Bytes refused = {0x00, 0xFE, 0xFF, 0xFF, 0x01, 0x00, StatusResult, 0};
  EXPECT_EQ(client.Transact(FirmwareRequest(good)), opened);
  EXPECT_EQ(client.Transact(FirmwareRequest(big)), refused);
  EXPECT_EQ(client.Transact(FirmwareRequest(folder)), refused);
  EXPECT_EQ(client.Transact(FirmwareRequest(Narrow(name_))), refused);  // a pipe
  EXPECT_EQ(client.Transact(FirmwareRequest("NUL")), refused);          // a device
  EXPECT_EQ(client.Transact(FirmwareRequest(good + ".missing")), refused);
  {
    std::lock_guard lock(seenMutex_);
    ASSERT_FALSE(seenFiles_.empty());
    EXPECT_EQ(seenFiles_.front(), ":00000001FF\n");
  }
  EXPECT_EQ(client.Transact(kVersionRequest), kVersionReply);
  DeleteFileA(good.c_str());
  DeleteFileA(big.c_str());
  RemoveDirectoryA(folder.c_str());
}

Bytes FirmwarePart(const std::string& bytes) {
  return Concat({0x00, 0x00, 0x00, 0x00, 0x01, 0x00, kCommandFirmwarePart},
                Bytes(bytes.begin(), bytes.end()));
}

// The client sends its file's bytes ahead of the 0xF0 request, which then
// reads them in place of its path: the service needs no right to act as the
// client. Each part is answered with the count held so far; the parts are
// for the next request only.
TEST_F(PipeServerWinTest, FirmwarePartsAreTheFileOfTheNextFirmwareRequestOnly) {
  Client client(Connect());
  ASSERT_TRUE(client.IsOpen());
  const std::string big(1017, 'x');
  EXPECT_EQ(client.Transact(FirmwarePart(big)),
            (Bytes{0, 0, 0, 0, 0, 0, StatusOk, 0xF9, 0x03, 0x00, 0x00}));
  EXPECT_EQ(client.Transact(FirmwarePart(":00000001FF\n")),
            (Bytes{0, 0, 0, 0, 0, 0, StatusOk, 0x05, 0x04, 0x00, 0x00}));
  const Bytes opened = {0x00, 0xFE, 0xFF, 0xFF, 0x01, 0x00, StatusResult, 1};
  const Bytes refused = {0x00, 0xFE, 0xFF, 0xFF, 0x01, 0x00, StatusResult, 0};
  EXPECT_EQ(client.Transact(FirmwareRequest("C:\\no\\such\\J?s\\fw.hex")), opened);
  // Taken once: the same request again opens its path, which does not exist.
  EXPECT_EQ(client.Transact(FirmwareRequest("C:\\no\\such\\J?s\\fw.hex")), refused);
  // An empty file is a file too; a request in between drops the parts.
  EXPECT_EQ(client.Transact(FirmwarePart("")),
            (Bytes{0, 0, 0, 0, 0, 0, StatusOk, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(client.Transact(FirmwareRequest("C:\\none")), opened);
  EXPECT_EQ(client.Transact(FirmwarePart("abc")).size(), 11u);
  EXPECT_EQ(client.Transact(kVersionRequest), kVersionReply);
  EXPECT_EQ(client.Transact(FirmwareRequest("C:\\none")), refused);
  {
    std::lock_guard lock(seenMutex_);
    ASSERT_GE(seenFiles_.size(), 3u);
    EXPECT_EQ(seenFiles_[0], big + ":00000001FF\n");
    EXPECT_EQ(seenFiles_[2], "");
  }
  // Past the size limit the parts are refused and dropped.
  const std::string part(1017, 'y');
  Bytes reply;
  for (std::size_t held = 0; held + part.size() <= kMaxClientFileSize; held += part.size()) {
    reply = client.Transact(FirmwarePart(part));
    ASSERT_EQ(reply.size(), 11u);
  }
  EXPECT_EQ(client.Transact(FirmwarePart(part)), (Bytes{0, 0, 0, 0, 0, 0, StatusFailed}));
  EXPECT_EQ(client.Transact(FirmwareRequest("C:\\none")), refused);
}

// A client that sends only the path has it read in the ANSI code page, as
// Windows programs' narrow strings are (code page 1252 under Wine).
TEST_F(PipeServerWinTest, FirmwarePathIsReadInTheAnsiCodePage) {
  ASSERT_EQ(GetACP(), 1252u);
  wchar_t directory[MAX_PATH];
  GetTempPathW(MAX_PATH, directory);
  const std::wstring folder =
      std::wstring(directory) + L"Jos\u00e9_" + std::to_wstring(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  const std::wstring file = folder + L"\\fw.hex";
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(h, ":00000001FF\n", 12, &written, nullptr);
  CloseHandle(h);
  char narrow[MAX_PATH * 2];
  const int n =
      WideCharToMultiByte(CP_ACP, 0, file.c_str(), -1, narrow, sizeof narrow, nullptr, nullptr);
  ASSERT_GT(n, 0);
  ASSERT_NE(std::string(narrow).find("Jos\xe9_"), std::string::npos);
  Client client(Connect());
  ASSERT_TRUE(client.IsOpen());
  EXPECT_EQ(client.Transact(FirmwareRequest(narrow)),
            (Bytes{0x00, 0xFE, 0xFF, 0xFF, 0x01, 0x00, StatusResult, 1}));
  DeleteFileW(file.c_str());
  RemoveDirectoryW(folder.c_str());
}

TEST_F(PipeServerWinTest, ServiceVersionReplyIsByteExact) {
  Client client(Connect());
  ASSERT_TRUE(client.IsOpen());
  EXPECT_EQ(client.Transact(kVersionRequest), kVersionReply);
}

// Four instances serve; the fifth takes a client that waits for one of them.
TEST_F(PipeServerWinTest, PipeIsByteTypeWithFiveInstancesOf1024ByteBuffers) {
  Client client(Connect());
  ASSERT_TRUE(client.IsOpen());
  DWORD flags = 0, outSize = 0, inSize = 0, maxInstances = 0;
  ASSERT_TRUE(GetNamedPipeInfo(client.Handle(), &flags, &outSize, &inSize, &maxInstances));
  EXPECT_EQ(flags & PIPE_TYPE_MESSAGE, 0u);
  EXPECT_EQ(outSize, 1024u);
  EXPECT_EQ(inSize, 1024u);
  EXPECT_EQ(maxInstances, 5u);
}

TEST_F(PipeServerWinTest, RepliesOnOneConnectionComeInOrder) {
  Client client(Connect());
  ASSERT_TRUE(client.IsOpen());
  for (std::uint8_t i = 0; i < 20; ++i) {
    ASSERT_EQ(client.Transact(EchoRequest({i, 0xA5})), EchoReply({i, 0xA5})) << int(i);
  }
}

TEST_F(PipeServerWinTest, FifthClientIsServedAfterOneOfFourLeaves) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Client>(Connect()));
    ASSERT_TRUE(clients.back()->IsOpen()) << i;
  }
  for (std::uint8_t i = 0; i < 4; ++i) {
    EXPECT_EQ(clients[i]->Transact(EchoRequest({i})), EchoReply({i}));
  }

  // Taken in, but not served while four are.
  Client fifth(OpenOnce());
  ASSERT_TRUE(fifth.IsOpen());
  ASSERT_TRUE(fifth.Write(EchoRequest({5})));
  Sleep(100);
  EXPECT_EQ(fifth.Available(), 0u);
  Client sixth(OpenOnce());
  EXPECT_FALSE(sixth.IsOpen());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  // With every instance taken, a client waiting the pipe's default time-out
  // is told so rather than held.
  EXPECT_FALSE(WaitNamedPipeW(name_.c_str(), NMPWAIT_USE_DEFAULT_WAIT));

  clients[1]->Close();
  EXPECT_EQ(fifth.Read(), EchoReply({5}));
  ASSERT_TRUE(WaitNamedPipeW(name_.c_str(), NMPWAIT_USE_DEFAULT_WAIT));
  Client late(OpenOnce());
  ASSERT_TRUE(late.IsOpen());
  for (std::uint8_t i : {0, 2, 3}) {
    EXPECT_EQ(clients[i]->Transact(EchoRequest({i})), EchoReply({i}));
  }
}

// Four idle clients lock nobody out: with every slot taken and a client
// waiting, the connection silent for the idle limit makes room; one that
// keeps talking, and any idle one while nobody waits, is left alone.
TEST_F(PipeServerWinTest, IdleConnectionMakesRoomOnlyForAWaitingClient) {
  StopServer();
  PipeServerOptions options;
  options.idleLimit = std::chrono::milliseconds(300);
  StartServer(options);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Client>(Connect()));
    ASSERT_TRUE(clients.back()->IsOpen()) << i;
    EXPECT_EQ(clients.back()->Transact(kVersionRequest), kVersionReply);
  }
  // A client that came while all four were served and left before a slot
  // freed waits no more.
  {
    Client gone(OpenOnce());
    ASSERT_TRUE(gone.IsOpen());
  }
  Sleep(450);  // all idle past the limit, and nobody waits: nobody is dropped
  for (auto& client : clients) EXPECT_EQ(client->Transact(kVersionRequest), kVersionReply);

  // Clients 1 to 3 keep talking; client 0 falls silent.
  const ULONGLONG start = GetTickCount64();
  std::atomic<bool> talking{true};
  std::thread talker([&] {
    while (talking) {
      for (int i = 1; i < 4; ++i) EXPECT_EQ(clients[i]->Transact(kVersionRequest), kVersionReply);
      Sleep(50);
    }
  });
  Client waiting(OpenOnce());
  ASSERT_TRUE(waiting.IsOpen()) << GetLastError();
  EXPECT_EQ(waiting.Transact(kVersionRequest), kVersionReply);
  const ULONGLONG waited = GetTickCount64() - start;
  talking = false;
  talker.join();
  std::printf("a client waiting behind four served after %llu ms (idle limit 300 ms)\n",
              static_cast<unsigned long long>(waited));
  EXPECT_TRUE(clients[0]->Transact(kVersionRequest).empty());  // the silent one was dropped
  for (int i = 1; i < 4; ++i) EXPECT_EQ(clients[i]->Transact(kVersionRequest), kVersionReply);
}

TEST_F(PipeServerWinTest, ClientThatLeavesWithoutWritingFreesItsInstance) {
  Client quiet(Connect());
  ASSERT_TRUE(quiet.IsOpen());
  std::vector<std::unique_ptr<Client>> others;
  for (int i = 0; i < 3; ++i) {
    others.push_back(std::make_unique<Client>(Connect()));
    ASSERT_TRUE(others.back()->IsOpen());
  }
  quiet.Close();
  Client next(Connect());
  ASSERT_TRUE(next.IsOpen());
  EXPECT_EQ(next.Transact(kVersionRequest), kVersionReply);
  for (auto& other : others) EXPECT_EQ(other->Transact(kVersionRequest), kVersionReply);
}

TEST_F(PipeServerWinTest, RequestWithoutReplyGetsNothingAndTheNextIsAnswered) {
  Client client(Connect());
  ASSERT_TRUE(client.IsOpen());
  ASSERT_TRUE(client.Write({0x00, 0xFE, 0xFF, 0xFF, 0x00, 0x00, kNoReply}));
  handledNoReply_.get_future().wait();
  EXPECT_EQ(client.Transact(EchoRequest({7})), EchoReply({7}));
  EXPECT_EQ(client.Available(), 0u);
}

TEST_F(PipeServerWinTest, WriteOfMoreThan1024BytesIsReadAsTwoRequests) {
  Client client(Connect());
  ASSERT_TRUE(client.IsOpen());
  Bytes first = EchoRequest(Bytes(1024 - kHeaderSize, 0x33));
  Bytes second = EchoRequest(Bytes(476 - kHeaderSize, 0x44));
  ASSERT_TRUE(client.Write(Concat(first, second)));
  Bytes replies;
  while (replies.size() < first.size() + second.size()) {
    Bytes part = client.Read();
    ASSERT_FALSE(part.empty());
    replies = Concat(replies, part);
  }
  EXPECT_EQ(replies, Concat(EchoReply(Bytes(1024 - kHeaderSize, 0x33)),
                            EchoReply(Bytes(476 - kHeaderSize, 0x44))));
  EXPECT_THAT(SeenLengths(), ElementsAre(1024u, 476u));
}

TEST_F(PipeServerWinTest, StopEndsTheServerWithClientsConnectedAndClosesThePipe) {
  Client idle(Connect());
  Client served(Connect());
  ASSERT_TRUE(idle.IsOpen() && served.IsOpen());
  EXPECT_EQ(served.Transact(kVersionRequest), kVersionReply);
  StopServer();
  EXPECT_TRUE(served.Read().empty());
  EXPECT_EQ(OpenOnce(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(PipeServerWinTest, StopBeforeTheRunEndsItAtOnce) {
  StopServer();
  PipeServer server(handler_, Narrow(UniquePipeName()));
  server.Stop();
  EXPECT_EQ(server.RunPipeServer(), 0);
}

TEST_F(PipeServerWinTest, ListenLetsClientsConnectBeforeTheThreadRuns) {
  StopServer();
  name_ = UniquePipeName();
  PipeServer server(handler_, Narrow(name_));
  ASSERT_TRUE(server.Listen());
  EXPECT_TRUE(server.Listen());  // once made, kept
  Client early(OpenOnce());
  ASSERT_TRUE(early.IsOpen());
  ASSERT_TRUE(early.Write(kVersionRequest));
  std::thread thread([&] { result_ = server.RunPipeServer(); });
  EXPECT_EQ(early.Read(), kVersionReply);
  server.Stop();
  thread.join();
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(server.LastError(), "");
}

TEST_F(PipeServerWinTest, StopAfterListenBeforeTheRunClosesThePipe) {
  StopServer();
  name_ = UniquePipeName();
  PipeServer server(handler_, Narrow(name_));
  ASSERT_TRUE(server.Listen());
  Client early(OpenOnce());
  ASSERT_TRUE(early.IsOpen());
  server.Stop();
  EXPECT_EQ(server.RunPipeServer(), 0);
  EXPECT_FALSE(early.Write(kVersionRequest));
}

TEST_F(PipeServerWinTest, SecondServerOnTheSamePipeCannotListenAndSaysWhy) {
  Client client(Connect());  // the first server is up with all its instances
  ASSERT_TRUE(client.IsOpen());
  PipeServer second(handler_, Narrow(name_));
  EXPECT_FALSE(second.Listen());
  EXPECT_THAT(second.LastError(), ::testing::StartsWith("CreateNamedPipe failed w/err 0x"));
  EXPECT_EQ(second.RunPipeServer(), -1);
  EXPECT_EQ(client.Transact(kVersionRequest), kVersionReply);
}

// Local clients only: interactive users read and write data; system,
// administrators and the server's own account have full access.
TEST_F(PipeServerWinTest, SecurityGrantsInteractiveUsersReadWriteAndOwnersFullAccess) {
  Client client(Connect());
  ASSERT_TRUE(client.IsOpen());
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(client.Handle(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);

  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  std::uint8_t userBuffer[256];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, userBuffer, sizeof userBuffer, &size));
  CloseHandle(token);
  LPWSTR selfText = nullptr;
  ASSERT_TRUE(
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(userBuffer)->User.Sid, &selfText));
  const std::wstring self = selfText;
  LocalFree(selfText);

  std::vector<std::pair<std::wstring, ACCESS_MASK>> aces;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    LPWSTR sid = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(&allowed->SidStart, &sid));
    aces.emplace_back(sid, allowed->Mask);
    LocalFree(sid);
  }
  LocalFree(descriptor);

  // Reading and writing data, without the right to create instances.
  auto readWrite = [](ACCESS_MASK m) {
    return m == (FILE_GENERIC_READ | FILE_WRITE_DATA) && (m & FILE_CREATE_PIPE_INSTANCE) == 0;
  };
  auto full = [](ACCESS_MASK m) { return m == GENERIC_ALL || m == FILE_ALL_ACCESS; };
  ASSERT_EQ(aces.size(), 4u);
  EXPECT_EQ(aces[0].first, L"S-1-5-4");  // interactive users
  EXPECT_TRUE(readWrite(aces[0].second)) << std::hex << aces[0].second;
  EXPECT_EQ(aces[1].first, L"S-1-5-18");  // local system
  EXPECT_TRUE(full(aces[1].second)) << std::hex << aces[1].second;
  EXPECT_EQ(aces[2].first, L"S-1-5-32-544");  // administrators
  EXPECT_TRUE(full(aces[2].second)) << std::hex << aces[2].second;
  EXPECT_EQ(aces[3].first, self);
  EXPECT_TRUE(full(aces[3].second)) << std::hex << aces[3].second;
}

// The SID Windows derives for a service from its name; TrustedInstaller's is
// well known.
TEST(PipeSecurityTest, ServiceSidIsDerivedFromTheServiceName) {
  EXPECT_EQ(ServiceSidText(L"TrustedInstaller"),
            L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
  EXPECT_EQ(ServiceSidText(L"halcy_tovi-service"),
            L"S-1-5-80-1478250474-4180593235-1047472254-1657540663-2235348427");
  EXPECT_EQ(ServiceSidText(L"HALCY_TOVI-SERVICE"), ServiceSidText(L"halcy_tovi-service"));
}

// Run as the service, the pipe grants the service SID, no other account
// that LocalService's services share; the SID given here stands in for it.
TEST_F(PipeServerWinTest, OwnerSidGivenIsTheOneGrantedFullAccess) {
  StopServer();
  PipeServerOptions options;
  options.ownerSid = ServiceSidText(L"halcy_tovi-service");
  StartServer(options);
  Client client(Connect());
  ASSERT_TRUE(client.IsOpen());
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(client.Handle(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(dacl->AceCount, 4u);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 3, &ace));
  LPWSTR sid = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &sid));
  EXPECT_STREQ(sid, L"S-1-5-80-1478250474-4180593235-1047472254-1657540663-2235348427");
  LocalFree(sid);
  LocalFree(descriptor);
}

TEST(PipeSecurityTest, InteractiveUsersMayNotCreateInstancesAndOnlyTheFirstClaimsTheName) {
  EXPECT_EQ(PipeSecurityText(L"S-1-5-19"),
            L"D:(A;;0x12008b;;;IU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;S-1-5-19)");
  EXPECT_EQ(kPipeUserAccess, static_cast<unsigned long>(FILE_GENERIC_READ | FILE_WRITE_DATA));
  EXPECT_EQ(kPipeUserAccess & FILE_CREATE_PIPE_INSTANCE, 0u);
  EXPECT_EQ(PipeOpenMode(true),
            static_cast<unsigned long>(PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                                       FILE_FLAG_FIRST_PIPE_INSTANCE));
  EXPECT_EQ(PipeOpenMode(false),
            static_cast<unsigned long>(PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED));
}

// A squatter that holds the name first makes the start fail visibly instead
// of sharing the clients. Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE, so
// there it shows only for a squatter whose instances are all taken; real
// Windows refuses the start for any squatter.
TEST_F(PipeServerWinTest, ServerThatFindsItsNameTakenDoesNotStart) {
  StopServer();
  for (const DWORD squatterInstances : {DWORD{1}, DWORD{PIPE_UNLIMITED_INSTANCES}}) {
    name_ = UniquePipeName();
    HANDLE squatter =
        CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                         squatterInstances, 1024, 1024, 0, nullptr);
    ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
    PipeServer server(handler_, Narrow(name_));
    const bool started = server.Listen();
    CloseHandle(squatter);
    if (squatterInstances == PIPE_UNLIMITED_INSTANCES && started) {
      GTEST_SKIP() << "Wine lets a second server share a name that another holds; only real "
                      "Windows refuses it (FILE_FLAG_FIRST_PIPE_INSTANCE)";
    }
    EXPECT_FALSE(started) << squatterInstances;
    EXPECT_THAT(server.LastError(), ::testing::StartsWith("CreateNamedPipe failed w/err 0x"));
  }
}

// Clients that open and close in a loop while the server starts slip in
// between an instance's creation and its connect, which then fails; every
// instance must still serve clients afterwards. The gap is narrow, so the
// start-up is repeated.
TEST_F(PipeServerWinTest, EveryInstanceServesAfterClientsCameAndWentDuringStartUp) {
  for (int round = 0; round < 16; ++round) {
    StopServer();
    name_ = UniquePipeName();
    std::atomic<bool> hammering{true};
    std::vector<std::thread> hammers;
    for (int h = 0; h < 2; ++h) {
      hammers.emplace_back([&] {
        while (hammering) {
          HANDLE pipe = OpenOnce();
          if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
        }
      });
    }
    StartServer();
    Sleep(20);
    hammering = false;
    for (std::thread& hammer : hammers) hammer.join();

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<Client>(Connect()));
      ASSERT_TRUE(clients.back()->IsOpen()) << "round " << round << ", client " << i;
      EXPECT_EQ(clients.back()->Transact(kVersionRequest), kVersionReply);
    }
  }
}

}  // namespace
}  // namespace halcy
