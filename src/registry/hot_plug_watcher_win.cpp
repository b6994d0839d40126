#include <windows.h>
// Device-interface notifications; after <windows.h>.
#include <dbt.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "registry/device_registry.h"
#include "registry/hot_plug_watcher.h"

namespace halcy {
namespace {

constexpr wchar_t kWindowClass[] = L"HCServiceDeviceNotification";
constexpr wchar_t kWindowTitle[] = L"halcy_tovi-service";

// The HID device-interface class.
constexpr GUID kHidInterfaceClass = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32);

// "<operation> failed w/err 0x%08lx: <the system's text>".
std::string FailureText(const char* operation, DWORD code) {
  char head[128];
  std::snprintf(head, sizeof head, "%s failed w/err 0x%08lx", operation,
                static_cast<unsigned long>(code));
  char* buffer = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text = n != 0 && buffer ? std::string(buffer, n) : std::string();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return std::string(head) + ": " + (text.empty() ? "unknown error" : text);
}

}  // namespace

struct HotPlugWatcher::Impl {
  explicit Impl(DeviceRegistry& r) : registry(r) {}

  static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  // The watcher whose window this thread runs; the window procedure has no
  // other way to it, as the window gets no creation data.
  static thread_local Impl* current;

  void OnCreate(HWND window) {
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_reserved = 0;
    filter.dbcc_classguid = kHidInterfaceClass;
    filter.dbcc_name[0] = L'\0';
    deviceNotification = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    registrationError = deviceNotification ? 0 : GetLastError();
  }

  int Fail(const char* operation, DWORD code) {
    std::lock_guard lock(mutex);
    lastError = FailureText(operation, code);
    return -1;
  }

  void OnDeviceChange(WPARAM event) {
    // No exception may unwind through the system's frames that called us;
    // a scan that fails leaves the registry as the last one did.
    try {
      HandleHotPlugEvent(HotPlugEventFromDeviceChange(static_cast<std::uint32_t>(event)), registry);
    } catch (...) {
    }
  }

  void OnClose(HWND window) {
    if (deviceNotification) {
      UnregisterDeviceNotification(deviceNotification);
      deviceNotification = nullptr;
    }
    {
      std::lock_guard lock(mutex);
      hotPlugWindow = nullptr;
    }
    DestroyWindow(window);
  }

  int Run(const std::function<void()>& watching) {
    const HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &WindowProcedure;
    windowClass.hInstance = module;
    windowClass.lpszClassName = kWindowClass;
    // The class stays registered until the process ends; a later watcher in
    // the same process uses it as it is.
    if (!RegisterClassW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return Fail("RegisterClass", GetLastError());
    }

    current = this;
    const HWND window = CreateWindowExW(0, kWindowClass, kWindowTitle, WS_POPUP, 0, 0, 0, 0,
                                        nullptr, nullptr, module, nullptr);
    if (!window) {
      const DWORD error = GetLastError();
      current = nullptr;
      return Fail("CreateWindowEx", error);
    }
    // Without the registration no arrival would ever reach the window.
    if (!deviceNotification) {
      DestroyWindow(window);
      current = nullptr;
      return Fail("RegisterDeviceNotification", registrationError);
    }
    bool closeAlready = false;
    {
      std::lock_guard lock(mutex);
      hotPlugWindow = window;
      closeAlready = closeRequested;
    }
    // A close asked for before the window existed had nothing to post to.
    if (closeAlready) PostMessageW(window, WM_CLOSE, 0, 0);
    UpdateWindow(window);
    // Notifications from here on queue as messages while `watching` runs.
    if (watching) watching();

    MSG message;
    BOOL result;
    while ((result = GetMessageW(&message, nullptr, 0, 0)) != 0 && result != -1) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    const DWORD error = result == -1 ? GetLastError() : 0;
    current = nullptr;
    return result == -1 ? Fail("GetMessage", error) : 0;
  }

  void Close() {
    HWND window = nullptr;
    {
      std::lock_guard lock(mutex);
      closeRequested = true;
      window = hotPlugWindow;
    }
    if (window) PostMessageW(window, WM_CLOSE, 0, 0);
  }

  DeviceRegistry& registry;
  // hotPlugWindow, closeRequested and lastError, shared with other threads
  mutable std::mutex mutex;
  HWND hotPlugWindow = nullptr;
  bool closeRequested = false;
  std::string lastError;
  HDEVNOTIFY deviceNotification = nullptr;
  DWORD registrationError = 0;
};

thread_local HotPlugWatcher::Impl* HotPlugWatcher::Impl::current = nullptr;

LRESULT CALLBACK HotPlugWatcher::Impl::WindowProcedure(HWND window, UINT message, WPARAM wParam,
                                                       LPARAM lParam) {
  Impl* self = current;
  if (!self) return DefWindowProcW(window, message, wParam, lParam);
  switch (message) {
    case WM_CREATE:
      self->OnCreate(window);
      return 1;
    case WM_DEVICECHANGE:
      self->OnDeviceChange(wParam);
      return 1;
    case WM_CLOSE:
      self->OnClose(window);
      return 1;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 1;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

HotPlugWatcher::HotPlugWatcher(DeviceRegistry& registry)
    : impl_(std::make_unique<Impl>(registry)) {}

HotPlugWatcher::~HotPlugWatcher() = default;

int HotPlugWatcher::RunHotPlugWatcher(const std::function<void()>& watching) {
  return impl_->Run(watching);
}

void HotPlugWatcher::Close() { impl_->Close(); }

std::string HotPlugWatcher::LastError() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lastError;
}

}  // namespace halcy
