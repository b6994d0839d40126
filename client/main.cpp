#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "halcyctl.h"

#ifdef _WIN32
#include <windows.h>
// After <windows.h>.
#include <shellapi.h>

// The arguments as the system holds them, in UTF-8: the narrow ones are in
// the ANSI code page, which cannot hold every file name.
static std::vector<std::string> Arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr || count != argc) {
    if (wide) LocalFree(wide);
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 1, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), n, nullptr, nullptr);
    text.resize(text.size() - 1);
    args.push_back(std::move(text));
  }
  LocalFree(wide);
  return args;
}
#else
static std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args = Arguments(argc, argv);
  halcy::client::HalcyctlOptions options;
  options.interactive = isatty(STDERR_FILENO) == 1;
  // NO_COLOR set to anything but an empty string asks for no colour.
  const char* noColour = std::getenv("NO_COLOR");
  options.colour = isatty(STDOUT_FILENO) == 1 && (noColour == nullptr || *noColour == '\0');
  return halcy::client::RunHalcyctl(args, std::cout, std::cerr, options);
}
