#include <windows.h>
// The command line as wide argument strings; after <windows.h>.
#include <shellapi.h>

#include <string>
#include <vector>

#include "service/console.h"
#include "service/event_log.h"
#include "service/keyboard_parts.h"
#include "service/program_entry.h"
#include "service/service_control.h"
#include "service/service_manager.h"
#include "service/thread_pool.h"

// The wide command line the same way with MinGW and MSVC, which differ in
// how they reach a wide entry point.
int main() {
  std::vector<std::wstring> args;
  int argc = 0;
  if (LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    LocalFree(argv);
  }

  auto console = halcy::MakeConsole();
  auto control = halcy::MakeServiceControl();
  auto eventLog = halcy::MakeEventLog();
  auto threads = halcy::MakeThreadPool();
  auto manager = halcy::MakeServiceManager();
  halcy::ServicePlatform platform{*control, *eventLog, *threads, *manager, *console};
  return halcy::RunProgram(args, platform, &halcy::MakeKeyboardServiceParts);
}
