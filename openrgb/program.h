#pragma once
// The halcy-openrgb program: its command line and its run loop.

#include <atomic>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "net_poller.h"

namespace halcy::openrgb {

struct Options {
  ListenAddress listen;
  std::string serviceEndpoint;  // empty: the service's default socket
  std::size_t maxClients = 16;
  // Where OpenRGB profiles are kept: --profiles, else $STATE_DIRECTORY (the
  // unit's StateDirectory); empty: profiles are not kept.
  std::string profileDirectory;
  bool help = false;
  bool verbose = false;  // one line per frame sent
};

// The options, or the text of what is wrong with the command line.
std::variant<Options, std::string> ParseOptions(const std::vector<std::string>& args);
std::string Usage();

// Serves until `stop` is set; the exit status (0 stopped, 1 could not listen,
// 2 wrong command line).
int RunProgram(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const std::atomic<bool>& stop);

}  // namespace halcy::openrgb
