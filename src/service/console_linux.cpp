/*
 * Prints wide text to standard output as the bytes from Narrow(), written by their length rather
 * than up to a terminator.
 */
#include <cstdio>

#include "service/console.h"
#include "service/text.h"

namespace halcy {
namespace {

class StdoutConsole : public Console {
 public:
  void Print(const std::wstring& text) override {
    const std::string bytes = Narrow(text);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
  }
};

}  // namespace

std::unique_ptr<Console> MakeConsole() { return std::make_unique<StdoutConsole>(); }

}  // namespace halcy
