#pragma once
// The command-line client's logic, apart from main() so that tests run it
// against an in-process server.

#include <iosfwd>
#include <string>
#include <vector>

namespace halcy::client {

// Exit statuses of halcyctl.
enum ExitStatus : int {
  ExitOk = 0,
  ExitRefused = 1,      // the service or the keyboard refused, or no such keyboard
  ExitUsage = 2,        // the command line is wrong
  ExitUnreachable = 3,  // the service is not running, or this user may not use it
  ExitNoReply = 4,      // no reply in time, or a reply that makes no sense
  ExitBadFile = 5,      // the firmware file failed the local check
};

struct HalcyctlOptions {
  // The socket; DefaultPipeEndpoint() when empty and --socket is not given.
  std::string endpoint;
  // Show the elapsed time of a firmware update as one line rewritten in place.
  bool interactive = false;
  // Draw `show` in 24-bit colour (a terminal without NO_COLOR).
  bool colour = false;
};

// Runs one command line (without the program name). Output for the user or
// for scripts goes to `out`, messages and progress to `err`.
int RunHalcyctl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                const HalcyctlOptions& options = {});

std::string HalcyctlUsage();

}  // namespace halcy::client
