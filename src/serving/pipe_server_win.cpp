#include <windows.h>
// Security descriptor text, SID conversion and hashing; after <windows.h>.
#include <sddl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "serving/pipe_server.h"
#include "serving/request_handler.h"
#include "wire/pipe_message.h"
#include "wire/wide_text.h"

namespace halcy {
namespace {

using Clock = std::chrono::steady_clock;

// Four instances serve clients; a fifth takes a client that arrives while
// all four are taken, so that the server sees it wait: it is served once a
// slot frees, and an idle connection may give up its slot for it.
constexpr DWORD kServedCount = kPipeClients;
constexpr DWORD kInstanceCount = kServedCount + 1;
// The service whose SID the pipe grants when the process runs as it.
constexpr wchar_t kServiceName[] = L"halcy_tovi-service";
constexpr DWORD kBufferSize = kMessageAreaSize;
constexpr DWORD kDefaultTimeoutMs = 1000;
// A connect can fail because a client came and went before the instance
// listened again; a disconnect clears that, so a few tries suffice.
constexpr int kConnectAttempts = 3;
// How often a client waiting for a slot is looked at, to see whether it left.
constexpr DWORD kWaiterCheckMs = 100;

enum PipeState : std::uint32_t {
  Connecting = 0,
  Reading = 1,
  Writing = 2,
};

struct PipeInstance {
  OVERLAPPED overlapped;
  HANDLE pipe;
  std::uint8_t requestArea[kBufferSize];
  DWORD requestLength;
  std::uint8_t replyArea[kBufferSize];
  std::uint32_t replyLength;
  PipeState state;
  BOOL pending;
};

// The system's text for an error code, without the line break it ends in.
std::string SystemErrorText(DWORD code) {
  char* buffer = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text = n != 0 && buffer ? std::string(buffer, n) : std::string();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text.empty() ? "unknown error" : text;
}

// The SID of the account this process runs under, as SDDL text.
std::wstring ProcessAccountSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::wstring text;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size != 0) {
    auto* buffer = static_cast<TOKEN_USER*>(std::malloc(size));
    if (buffer && GetTokenInformation(token, TokenUser, buffer, size, &size)) {
      LPWSTR sid = nullptr;
      if (ConvertSidToStringSidW(buffer->User.Sid, &sid)) {
        text = sid;
        LocalFree(sid);
      }
    }
    std::free(buffer);
  }
  CloseHandle(token);
  return text;
}

// True when this process's token holds `sidText` as an enabled group, as a
// service's token holds its service SID when the service has one.
bool TokenHolds(const std::wstring& sidText) {
  PSID sid = nullptr;
  if (sidText.empty() || !ConvertStringSidToSidW(sidText.c_str(), &sid)) return false;
  BOOL member = FALSE;
  const bool holds = CheckTokenMembership(nullptr, sid, &member) && member;
  LocalFree(sid);
  return holds;
}

// The account given full access: asked for, else the service SID (so that
// no other service of LocalService shares the pipe), else whoever we run as.
std::wstring PipeOwnerSid(const std::wstring& asked) {
  if (!asked.empty()) return asked;
  const std::wstring service = ServiceSidText(kServiceName);
  if (TokenHolds(service)) return service;
  return ProcessAccountSid();
}

PSECURITY_DESCRIPTOR CreatePipeSecurity(const std::wstring& ownerSid) {
  const std::wstring owner = PipeOwnerSid(ownerSid);
  if (owner.empty()) return nullptr;
  const std::wstring sddl = PipeSecurityText(owner);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return nullptr;
  }
  return descriptor;
}

// A handle owned once.
struct FileHandle {
  explicit FileHandle(HANDLE h) : handle(h) {}
  ~FileHandle() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE handle;
};

// Only a file on disk of bounded size is read: a pipe, a console or another
// device is refused.
ClientFile ReadDiskFile(HANDLE file) {
  ClientFile result;
  BY_HANDLE_FILE_INFORMATION info{};
  LARGE_INTEGER size{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !GetFileSizeEx(file, &size) ||
      size.QuadPart < 0 || size.QuadPart > static_cast<LONGLONG>(kMaxClientFileSize)) {
    return result;
  }
  std::string contents(static_cast<std::size_t>(size.QuadPart), '\0');
  std::size_t have = 0;
  char beyond = 0;
  for (;;) {
    char* into = have < contents.size() ? contents.data() + have : &beyond;
    const DWORD room = have < contents.size() ? static_cast<DWORD>(contents.size() - have) : 1;
    DWORD got = 0;
    if (!ReadFile(file, into, room, &got, nullptr)) return result;
    if (got == 0) break;
    // More than its size said: a file that grew while it was read.
    if (have >= contents.size()) return result;
    have += got;
  }
  contents.resize(have);
  result.opened = true;
  result.contents = std::move(contents);
  return result;
}

// A narrow path in the ANSI code page, as Windows programs' narrow strings
// are; empty when it is not one.
std::wstring WidenAnsi(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      wide.data(), n);
  return wide;
}

// The firmware file parts a client sent ahead of its 0xF0 request.
struct HeldFile {
  bool present = false;
  std::string contents;
};

// The bytes the client sent, when it sent them; else the path, opened while
// impersonating the pipe's client, so the client's rights decide (which
// works only for a client that allowed impersonation); a pipe server at the
// path learns no more than who we are.
class ImpersonatingFileSource : public ClientFileSource {
 public:
  ImpersonatingFileSource(HANDLE pipe, std::chrono::milliseconds deadline, HeldFile held)
      : pipe_(pipe), deadline_(deadline), held_(std::move(held)) {}

  ClientFile Read(const std::string& path) override {
    if (held_.present) {
      ClientFile sent;
      sent.opened = true;
      sent.contents = std::move(held_.contents);
      held_ = {};
      return sent;
    }
    const std::wstring wide = WidenAnsi(path);
    if (wide.empty()) return {};
    if (!ImpersonateNamedPipeClient(pipe_)) return {};
    HANDLE file = CreateFileW(
        wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    // Serving on with the client's identity would be worse than not serving.
    if (!RevertToSelf()) std::abort();
    if (file == INVALID_HANDLE_VALUE) return {};
    auto owned = std::make_shared<FileHandle>(file);
    return ReadWithin(deadline_, [owned] { return ReadDiskFile(owned->handle); });
  }

 private:
  HANDLE pipe_;
  std::chrono::milliseconds deadline_;
  HeldFile held_;
};

bool IsFirmwarePart(const std::uint8_t* request, DWORD length) {
  return length >= kHeaderSize && ReadLe16(request + 4) == Command &&
         request[6] == kCommandFirmwarePart;
}

// Keeps one part of the client's firmware file; the reply is status 0 with
// the bytes held so far (4 bytes), or status 2 when the file would pass the
// size limit, which drops what was held.
std::uint32_t HoldFirmwarePart(HeldFile& held, const std::uint8_t* request, DWORD length,
                               std::uint8_t* reply) {
  const std::size_t part = length - kHeaderSize;
  std::fill(reply, reply + kHeaderSize, std::uint8_t{0});
  if (held.contents.size() + part > kMaxClientFileSize) {
    held = {};
    reply[6] = StatusFailed;
    return kHeaderSize;
  }
  held.present = true;
  held.contents.append(reinterpret_cast<const char*>(request + kHeaderSize), part);
  reply[6] = StatusOk;
  WriteLe32(reply + kHeaderSize, static_cast<std::uint32_t>(held.contents.size()));
  return kHeaderSize + 4;
}

}  // namespace

// Local clients only: interactive users may read and write data, but not
// create instances (FILE_CREATE_PIPE_INSTANCE is the bit of FILE_APPEND_DATA
// that GENERIC_WRITE holds); the system, administrators and the service's
// own account (which creates the further instances) have full access;
// nobody else is granted anything.
std::wstring PipeSecurityText(const std::wstring& serviceAccountSid) {
  wchar_t users[16];
  std::swprintf(users, sizeof users / sizeof users[0], L"0x%lx",
                static_cast<unsigned long>(kPipeUserAccess));
  return std::wstring(L"D:(A;;") + users + L";;;IU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" +
         serviceAccountSid + L")";
}

unsigned long PipeOpenMode(bool firstInstance) {
  return PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
         (firstInstance ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
}

struct PipeServer::Impl {
  Impl(RequestHandler& h, std::string endpoint, PipeServerOptions o)
      : handler(h),
        endpointText(endpoint),
        options(std::move(o)),
        pipeName(Widen(endpoint)),
        stopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        slotEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        waiterEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    ResetInstances();
  }

  ~Impl() {
    CloseEverything();
    if (stopEvent) CloseHandle(stopEvent);
    if (slotEvent) CloseHandle(slotEvent);
    if (waiterEvent) CloseHandle(waiterEvent);
    if (security) LocalFree(security);
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void ResetInstances() {
    for (PipeInstance& instance : instances) {
      ZeroMemory(&instance, sizeof instance);
      instance.pipe = INVALID_HANDLE_VALUE;
    }
    events.fill(nullptr);
    holdsSlot.fill(false);
    for (HeldFile& file : held) file = {};
    served = 0;
    waiting = 0;
  }

  void CloseEverything() {
    for (PipeInstance& instance : instances) {
      if (instance.pipe != INVALID_HANDLE_VALUE) {
        // Collect an operation still in flight so that the system no longer
        // writes into this record once it is reused or freed.
        if (instance.pending && CancelIoEx(instance.pipe, &instance.overlapped)) {
          DWORD ignored = 0;
          GetOverlappedResult(instance.pipe, &instance.overlapped, &ignored, TRUE);
        }
        CloseHandle(instance.pipe);
      }
    }
    for (HANDLE event : events) {
      if (event) CloseHandle(event);
    }
    ResetInstances();
    listening = false;
  }

  // Keeps the reason, with the pipe's name and the system's text, and
  // reports it.
  void Fail(const char* operation, DWORD code) {
    char head[128];
    std::snprintf(head, sizeof head, "%s failed w/err 0x%08lx", operation,
                  static_cast<unsigned long>(code));
    const std::string text =
        std::string(head) + " on " + endpointText + ": " + SystemErrorText(code);
    {
      std::lock_guard lock(errorMutex);
      lastError = text;
      lastErrorCode = code;
    }
    if (options.onFailure) options.onFailure(text);
  }

  bool CreateInstance(DWORD i) {
    PipeInstance& instance = instances[i];
    instance.overlapped.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (!instance.overlapped.hEvent) {
      Fail("CreateEvent", GetLastError());
      return false;
    }
    events[i] = instance.overlapped.hEvent;

    if (!security) security = CreatePipeSecurity(options.ownerSid);
    if (!security) {
      Fail("ConvertStringSecurityDescriptorToSecurityDescriptor", GetLastError());
      return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), security, FALSE};
    instance.pipe = CreateNamedPipeW(
        pipeName.c_str(), PipeOpenMode(i == 0),
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        kInstanceCount, kBufferSize, kBufferSize, kDefaultTimeoutMs, &attributes);
    if (instance.pipe == INVALID_HANDLE_VALUE) {
      Fail("CreateNamedPipe", GetLastError());
      return false;
    }
    ConnectNewClient(i);
    return true;
  }

  // All four instances, each listening; so that clients can connect before
  // the serving thread runs.
  bool Listen() {
    if (listening) return true;
    if (!stopEvent || !slotEvent || !waiterEvent) {
      Fail("CreateEvent", lastCreateError);
      return false;
    }
    if (pipeName.empty()) {
      Fail("MultiByteToWideChar", ERROR_INVALID_NAME);
      return false;
    }
    // A pipe of that name made by anyone else (a second service, a squatter)
    // is not joined. The first instance's flag says so on Windows; Wine
    // ignores the flag, so look first.
    if (WaitNamedPipeW(pipeName.c_str(), 1) || GetLastError() == ERROR_SEM_TIMEOUT ||
        GetLastError() == ERROR_PIPE_BUSY) {
      Fail("CreateNamedPipe", ERROR_ALREADY_EXISTS);
      return false;
    }
    for (DWORD i = 0; i < kInstanceCount; ++i) {
      if (!CreateInstance(i)) {
        CloseEverything();
        return false;
      }
    }
    listening = true;
    return true;
  }

  // One asynchronous connect; true when it is pending or a client is there.
  bool StartConnect(PipeInstance& instance) {
    if (ConnectNamedPipe(instance.pipe, &instance.overlapped)) {
      instance.pending = FALSE;
      return true;
    }
    switch (GetLastError()) {
      case ERROR_IO_PENDING:
        instance.pending = TRUE;
        return true;
      case ERROR_PIPE_CONNECTED:
        // The client came between creation or disconnection and this call:
        // no completion will signal it, so signal it here.
        SetEvent(instance.overlapped.hEvent);
        instance.pending = FALSE;
        return true;
      default:
        Fail("ConnectNamedPipe", GetLastError());
        instance.pending = FALSE;
        return false;
    }
  }

  void ConnectNewClient(DWORD i) {
    PipeInstance& instance = instances[i];
    // A failed connect would leave the instance unsignalled and never served
    // again; clear the failed state and listen once more instead.
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
      if (attempt > 0) DisconnectNamedPipe(instance.pipe);
      if (StartConnect(instance)) break;
    }
    instance.state = instance.pending ? Connecting : Reading;
  }

  void DisconnectAndReconnect(DWORD i) {
    DisconnectNamedPipe(instances[i].pipe);
    held[i] = {};
    ReleaseSlot(i);
    ConnectNewClient(i);
  }

  enum class SlotOutcome { Granted, ClientGone, Stopped };

  // Takes one of the four serving slots for instance i's client, waiting
  // while all are taken; meanwhile idle connections see that a client waits.
  // A client that leaves while it waits stops counting as waiting, so that
  // nobody is dropped for it.
  SlotOutcome TakeSlot(DWORD i) {
    {
      std::lock_guard lock(slotMutex);
      if (served < kServedCount) {
        GrantSlot(i);
        return SlotOutcome::Granted;
      }
      ++waiting;
      SetEvent(waiterEvent);
    }
    const HANDLE objects[2] = {stopEvent, slotEvent};
    for (;;) {
      const DWORD result = WaitForMultipleObjects(2, objects, FALSE, kWaiterCheckMs);
      const bool freed = result == WAIT_OBJECT_0 + 1;
      const bool gone = result == WAIT_TIMEOUT &&
                        !PeekNamedPipe(instances[i].pipe, nullptr, 0, nullptr, nullptr, nullptr);
      if (result == WAIT_TIMEOUT && !gone) continue;
      std::lock_guard lock(slotMutex);
      if (freed && served >= kServedCount) continue;
      if (--waiting == 0) ResetEvent(waiterEvent);
      if (gone) return SlotOutcome::ClientGone;
      if (!freed) return SlotOutcome::Stopped;
      GrantSlot(i);
      return SlotOutcome::Granted;
    }
  }

  // Under slotMutex.
  void GrantSlot(DWORD i) {
    ++served;
    holdsSlot[i] = true;
    lastHeard[i] = Clock::now();
  }

  void ReleaseSlot(DWORD i) {
    std::lock_guard lock(slotMutex);
    if (!holdsSlot[i]) return;
    holdsSlot[i] = false;
    --served;
    if (waiting > 0) SetEvent(slotEvent);
  }

  // With every slot taken and a client waiting, an idle connection gives up
  // its slot. Decided under the lock, so that one waiting client frees one
  // slot only.
  bool GiveUpSlotForWaiter(DWORD i) {
    std::lock_guard lock(slotMutex);
    if (!holdsSlot[i] || waiting == 0 || served < kServedCount) return false;
    holdsSlot[i] = false;
    --served;
    SetEvent(slotEvent);
    return true;
  }

  // Drops instance i's idle client, whose read is pending, and listens again.
  void DropIdleClient(DWORD i) {
    PipeInstance& instance = instances[i];
    DWORD ignored = 0;
    // A read that completed meanwhile is collected too: its request is
    // dropped with the connection, as the client's next write would be.
    CancelIoEx(instance.pipe, &instance.overlapped);
    GetOverlappedResult(instance.pipe, &instance.overlapped, &ignored, TRUE);
    instance.pending = FALSE;
    DisconnectNamedPipe(instance.pipe);
    held[i] = {};
    ConnectNewClient(i);
  }

  // Waits for instance i's event or the stop. A connection silent past the
  // idle limit also wakes for a waiting client and then makes room for it.
  // Returns 0 for the instance's event, 1 for the stop, 2 on failure, 3 when
  // the idle client was dropped.
  int WaitForInstance(DWORD i) {
    PipeInstance& instance = instances[i];
    const auto limit = options.idleLimit;
    for (;;) {
      const bool mayIdle =
          limit.count() > 0 && holdsSlot[i] && instance.state == Reading && instance.pending;
      const auto quiet = Clock::now() - lastHeard[i];
      DWORD timeout = INFINITE;
      DWORD count = 2;
      if (mayIdle && quiet < limit) {
        timeout =
            static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(limit - quiet).count());
      } else if (mayIdle) {
        count = 3;
      }
      // The stop event comes first, so that a client whose operations finish
      // at once cannot hold the stop back.
      const HANDLE objects[3] = {stopEvent, instance.overlapped.hEvent, waiterEvent};
      const DWORD result = WaitForMultipleObjects(count, objects, FALSE, timeout);
      if (result == WAIT_OBJECT_0) return 1;
      if (result == WAIT_OBJECT_0 + 1) return 0;
      if (result == WAIT_TIMEOUT) continue;
      if (result != WAIT_OBJECT_0 + 2) return 2;
      if (GiveUpSlotForWaiter(i)) {
        DropIdleClient(i);
        return 3;
      }
      // Another slot makes room, or already has; do not spin meanwhile.
      Sleep(1);
    }
  }

  void StartRead(DWORD i) {
    PipeInstance& instance = instances[i];
    const BOOL done = ReadFile(instance.pipe, instance.requestArea, kBufferSize,
                               &instance.requestLength, &instance.overlapped);
    if (done && instance.requestLength != 0) {
      instance.pending = FALSE;
      instance.state = Writing;
      return;
    }
    if (!done && GetLastError() == ERROR_IO_PENDING) {
      instance.pending = TRUE;
      return;
    }
    DisconnectAndReconnect(i);
  }

  void AnswerAndStartWrite(DWORD i) {
    PipeInstance& instance = instances[i];
    lastHeard[i] = Clock::now();
    if (IsFirmwarePart(instance.requestArea, instance.requestLength)) {
      instance.replyLength = HoldFirmwarePart(held[i], instance.requestArea, instance.requestLength,
                                              instance.replyArea);
    } else {
      // Held parts are for the request that follows them, and only for it.
      ImpersonatingFileSource files(instance.pipe, options.fileDeadline, std::move(held[i]));
      held[i] = {};
      handler.HandleClientRequest(instance.requestArea, instance.requestLength, instance.replyArea,
                                  instance.replyLength, &files);
    }
    // Time spent on the client's own keyboard work is not silence.
    lastHeard[i] = Clock::now();
    if (instance.replyLength == 0) {
      // Nothing to write counts as written; the event is still signalled by
      // the read, so the next turn reads the client's next request.
      instance.pending = FALSE;
      instance.state = Reading;
      return;
    }
    DWORD written = 0;
    const BOOL done = WriteFile(instance.pipe, instance.replyArea, instance.replyLength, &written,
                                &instance.overlapped);
    if (done && written == instance.replyLength) {
      instance.pending = FALSE;
      instance.state = Reading;
      return;
    }
    if (!done && GetLastError() == ERROR_IO_PENDING) {
      instance.pending = TRUE;
      return;
    }
    DisconnectAndReconnect(i);
  }

  // Collects instance i's finished operation; false when the server must end.
  // `served` turns false when the instance was reconnected instead.
  bool CollectPending(DWORD i, bool& served) {
    PipeInstance& instance = instances[i];
    DWORD bytes = 0;
    const BOOL ok = GetOverlappedResult(instance.pipe, &instance.overlapped, &bytes, FALSE);
    switch (instance.state) {
      case Connecting:
        if (!ok) {
          Fail("ConnectNamedPipe", GetLastError());
          return false;
        }
        instance.state = Reading;
        break;
      case Reading:
        if (!ok || bytes == 0) {
          DisconnectAndReconnect(i);
          served = false;
          return true;
        }
        instance.requestLength = bytes;
        instance.state = Writing;
        break;
      case Writing:
        if (!ok || bytes != instance.replyLength) {
          DisconnectAndReconnect(i);
          served = false;
          return true;
        }
        lastHeard[i] = Clock::now();
        instance.state = Reading;
        break;
    }
    return true;
  }

  // Serves instance i on the calling thread until a stop or an end
  // condition. An end condition of one instance ends them all, as it ended
  // the one thread that served every instance before.
  void ServeInstance(DWORD i) {
    PipeInstance& instance = instances[i];
    for (;;) {
      const int woke = WaitForInstance(i);
      if (woke == 1) return;
      if (woke == 2) {
        Fail("WaitForMultipleObjects", GetLastError());
        SetEvent(stopEvent);
        return;
      }
      if (woke == 3) continue;
      if (instance.pending) {
        bool served = true;
        if (!CollectPending(i, served)) {
          SetEvent(stopEvent);
          return;
        }
        if (!served) continue;
      }
      switch (instance.state) {
        case Reading:
          if (!holdsSlot[i]) {
            const SlotOutcome slot = TakeSlot(i);
            if (slot == SlotOutcome::Stopped) return;
            if (slot == SlotOutcome::ClientGone) {
              DisconnectAndReconnect(i);
              break;
            }
          }
          StartRead(i);
          break;
        case Writing:
          AnswerAndStartWrite(i);
          break;
        case Connecting:
          break;
      }
    }
  }

  int Serve() {
    std::vector<std::thread> threads;
    try {
      for (DWORD i = 0; i < kInstanceCount; ++i)
        threads.emplace_back([this, i] { ServeInstance(i); });
    } catch (const std::system_error&) {
      Fail("CreateThread", ERROR_NOT_ENOUGH_MEMORY);
      SetEvent(stopEvent);
    }
    for (std::thread& thread : threads) thread.join();
    return 0;
  }

  RequestHandler& handler;
  std::string endpointText;
  PipeServerOptions options;
  std::wstring pipeName;
  HANDLE stopEvent;
  // Signalled when a slot frees while a client waits (auto-reset), and set
  // while a client waits for a slot.
  HANDLE slotEvent;
  HANDLE waiterEvent;
  DWORD lastCreateError = stopEvent && slotEvent && waiterEvent ? 0 : GetLastError();
  bool listening = false;
  PSECURITY_DESCRIPTOR security = nullptr;
  std::array<PipeInstance, kInstanceCount> instances;
  std::array<HANDLE, kInstanceCount> events;
  // Guards served, waiting and holdsSlot; lastHeard[i] belongs to instance
  // i's thread, set under the lock when a slot is granted.
  std::mutex slotMutex;
  DWORD served = 0;
  DWORD waiting = 0;
  std::array<bool, kInstanceCount> holdsSlot{};
  std::array<Clock::time_point, kInstanceCount> lastHeard{};
  // Each instance's thread owns its entry.
  std::array<HeldFile, kInstanceCount> held{};
  mutable std::mutex errorMutex;
  std::string lastError;
  DWORD lastErrorCode = 0;
};

PipeServer::PipeServer(RequestHandler& handler, std::string endpoint)
    : PipeServer(handler, std::move(endpoint), PipeServerOptions{}) {}

// The group option does not apply: the pipe's access is its security
// descriptor.
PipeServer::PipeServer(RequestHandler& handler, std::string endpoint, PipeServerOptions options)
    : impl_(std::make_unique<Impl>(handler, std::move(endpoint), std::move(options))) {}

PipeServer::~PipeServer() = default;

bool PipeServer::Listen() { return impl_->Listen(); }

int PipeServer::RunPipeServer() {
  int result = 0;
  if (WaitForSingleObject(impl_->stopEvent, 0) != WAIT_OBJECT_0) {
    if (!impl_->Listen()) return -1;
    result = impl_->Serve();
  }
  // Clients of a server that has ended, also of one stopped before it ran,
  // are told so at once instead of waiting on an instance that nobody serves.
  impl_->CloseEverything();
  return result;
}

void PipeServer::Stop() {
  if (impl_->stopEvent) SetEvent(impl_->stopEvent);
}

std::string PipeServer::LastError() const {
  std::lock_guard lock(impl_->errorMutex);
  return impl_->lastError;
}

std::uint32_t PipeServer::LastErrorCode() const {
  std::lock_guard lock(impl_->errorMutex);
  return impl_->lastErrorCode;
}

}  // namespace halcy
