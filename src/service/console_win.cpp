#include <windows.h>

#include <cstdio>

#include "service/console.h"
#include "service/text.h"

namespace halcy {
namespace {

// Wide text goes to a console as it stands; redirected to a file or a pipe,
// it is written as UTF-8.
class WinConsole : public Console {
 public:
  void Print(const std::wstring& text) override {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out != INVALID_HANDLE_VALUE && out != nullptr && GetConsoleMode(out, &mode)) {
      DWORD written = 0;
      WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
      return;
    }
    const std::string bytes = Narrow(text);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
  }
};

}  // namespace

std::unique_ptr<Console> MakeConsole() { return std::make_unique<WinConsole>(); }

}  // namespace halcy
