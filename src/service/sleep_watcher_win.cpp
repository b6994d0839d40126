#include <windows.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "service/sleep_watcher.h"

namespace halcy {
namespace {

constexpr wchar_t kWindowClass[] = L"HCServicePowerNotification";
constexpr wchar_t kWindowTitle[] = L"halcy_tovi-service power";

}  // namespace

// The power broadcast reaches top-level windows only (a message-only window
// never sees it), so the window is a hidden pop-up.
struct SleepWatcher::Impl {
  explicit Impl(std::function<void()> r) : resumed(std::move(r)) {}

  static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  static thread_local Impl* current;

  int Fail(const char* operation) {
    char text[64];
    std::snprintf(text, sizeof text, "%s failed w/err 0x%08lx", operation,
                  static_cast<unsigned long>(GetLastError()));
    lastError = text;
    return -1;
  }

  int Run() {
    const HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &WindowProcedure;
    windowClass.hInstance = module;
    windowClass.lpszClassName = kWindowClass;
    if (!RegisterClassW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return Fail("RegisterClass");
    }
    current = this;
    const HWND created = CreateWindowExW(0, kWindowClass, kWindowTitle, WS_POPUP, 0, 0, 0, 0,
                                         nullptr, nullptr, module, nullptr);
    if (!created) {
      current = nullptr;
      return Fail("CreateWindowEx");
    }
    bool closeAlready = false;
    {
      std::lock_guard lock(mutex);
      window = created;
      closeAlready = closeRequested;
    }
    if (closeAlready) PostMessageW(created, WM_CLOSE, 0, 0);
    MSG message;
    BOOL result;
    while ((result = GetMessageW(&message, nullptr, 0, 0)) != 0 && result != -1) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    current = nullptr;
    return 0;
  }

  void Close() {
    HWND target = nullptr;
    {
      std::lock_guard lock(mutex);
      closeRequested = true;
      target = window;
    }
    if (target) PostMessageW(target, WM_CLOSE, 0, 0);
  }

  std::function<void()> resumed;
  std::mutex mutex;  // window and closeRequested, shared with Close()
  HWND window = nullptr;
  bool closeRequested = false;
  std::string lastError;
};

thread_local SleepWatcher::Impl* SleepWatcher::Impl::current = nullptr;

LRESULT CALLBACK SleepWatcher::Impl::WindowProcedure(HWND window, UINT message, WPARAM wParam,
                                                     LPARAM lParam) {
  Impl* self = current;
  if (!self) return DefWindowProcW(window, message, wParam, lParam);
  switch (message) {
    case WM_POWERBROADCAST:
      // Sent with every wake-up, whether or not a user is there.
      if (wParam == PBT_APMRESUMEAUTOMATIC) {
        try {
          self->resumed();
        } catch (...) {
        }
      }
      return TRUE;
    case WM_CLOSE: {
      std::lock_guard lock(self->mutex);
      self->window = nullptr;
    }
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

SleepWatcher::SleepWatcher(std::function<void()> resumed, std::string)
    : impl_(std::make_unique<Impl>(std::move(resumed))) {}

SleepWatcher::~SleepWatcher() = default;

int SleepWatcher::Run() { return impl_->Run(); }

std::string SleepWatcher::LastError() const { return impl_->lastError; }

void SleepWatcher::Close() { impl_->Close(); }

}  // namespace halcy
