/*
 * Entry point on Linux: it ignores SIGPIPE, widens the arguments, builds the platform objects and
 * passes them to RunProgram, whose result becomes the process exit status.
 */
#include <signal.h>

#include <string>
#include <vector>

#include "service/console.h"
#include "service/event_log.h"
#include "service/keyboard_parts.h"
#include "service/program_entry.h"
#include "service/service_control.h"
#include "service/service_manager.h"
#include "service/text.h"
#include "service/thread_pool.h"

int main(int argc, char** argv) {
  // A client that goes away mid-reply must cost a failed write, not the process.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::wstring> args;
  for (int i = 0; i < argc; ++i) args.push_back(halcy::Widen(argv[i]));

  auto console = halcy::MakeConsole();
  auto control = halcy::MakeServiceControl();
  auto eventLog = halcy::MakeEventLog();
  auto threads = halcy::MakeThreadPool();
  auto manager = halcy::MakeServiceManager();
  // ServicePlatform holds references only, so the five locals above must outlive the RunProgram
  // call.
  halcy::ServicePlatform platform{*control, *eventLog, *threads, *manager, *console};
  if (halcy::ParseCommandLine(args) == halcy::CommandLineAction::Install) {
    // Just a notice: RunProgram parses the same arguments again and does the installing.
    console->Print(
        L"The halcy-tovi package is the usual way to install the service on Linux;\n"
        L"-install is for a program built by hand: the unit runs it from where it is now.\n");
  }
  return halcy::RunProgram(args, platform, &halcy::MakeKeyboardServiceParts);
}
