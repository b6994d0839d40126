#pragma once
// halcyctl's command line: options, numbers and colours as typed.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "halcy_protocol.h"

namespace halcy::client {

struct CommandLine {
  bool help = false;
  bool json = false;
  std::optional<std::string> endpoint;
  std::optional<std::chrono::milliseconds> timeout;
  std::vector<std::string> words;  // the command and its arguments
  std::string problem;             // why the line is wrong

  bool Wrong(std::string why) {
    problem = std::move(why);
    return false;
  }
};

// False, with `line.problem` set, when the options are wrong.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& line);

// A number from 0 to `max`, decimal or 0x hex; no sign.
std::optional<unsigned long> ParseNumber(const std::string& text, unsigned long max);
// RRGGBB (a leading # allowed) or R,G,B.
std::optional<Colour> ParseColour(const std::string& text);

}  // namespace halcy::client
