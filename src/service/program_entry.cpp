/*
 * Turns the command line into one action: a management command that runs against the service
 * manager and ends, or the service itself, hosted by RunDispatcher until it stops. What the exit
 * status then means depends on the platform's ExitCodeIsProcessStatus.
 */
#include "service/program_entry.h"

#include <cstdlib>

#include "service/installer.h"
#include "service/text.h"

namespace halcy {

CommandLineAction ParseCommandLine(const std::vector<std::wstring>& args) {
  if (args.size() < 2) return CommandLineAction::RunService;
  const std::wstring& first = args[1];
  // A missing, empty or undashed argument runs the service, so "install" does not install while
  // "/INSTALL" does; "-foo" or a lone "-" ends as Ignore.
  if (first.empty() || (first[0] != L'-' && first[0] != L'/')) return CommandLineAction::RunService;
  const std::wstring_view word = std::wstring_view(first).substr(1);
  if (EqualsIgnoringCase(word, L"install")) return CommandLineAction::Install;
  if (EqualsIgnoringCase(word, L"delete")) return CommandLineAction::Delete;
  if (EqualsIgnoringCase(word, L"configure")) return CommandLineAction::Configure;
  return CommandLineAction::Ignore;
}

int RunProgram(const std::vector<std::wstring>& args, ServicePlatform& platform,
               ServicePartsFactory makeParts, KeyboardServiceSettings settings) {
  switch (ParseCommandLine(args)) {
    case CommandLineAction::Install:
      // The command returns nothing, so the 0 below says only that it ran.
      InstallCommand(platform.manager, platform.console);
      return 0;
    case CommandLineAction::Delete:
      DeleteCommand(platform.manager, platform.console);
      return 0;
    case CommandLineAction::Configure:
      // The installer that runs it needs to know whether it worked.
      return ConfigureCommand(platform.manager, platform.console) ? 0 : EXIT_FAILURE;
    case CommandLineAction::Ignore:
      return 0;
    case CommandLineAction::RunService:
      break;
  }

  platform.console.Print(L"Parameters:\n");
  platform.console.Print(L" -install    to install the service.\n");
  platform.console.Print(L" -delete     to remove the service.\n");

  CHCService service(platform.control, platform.eventLog, platform.threads, std::move(makeParts),
                     settings);
  ErrorCode error = 0;
  const bool ran = RunDispatcher(service, error);
  if (!ran) platform.console.Print(L"Service failed to run w/err " + Hex8(error) + L"\n");

  if (!platform.control.ExitCodeIsProcessStatus()) return 0;
  // Here the process is the service: its exit status is what systemd sees.
  if (!ran) return EXIT_FAILURE;
  // Read after the dispatcher returned, so this is the last report's code: 0 stays 0, 5 stays 5,
  // 1067 becomes 255.
  return ProcessExitStatus(service.Status().win32ExitCode);
}

}  // namespace halcy
