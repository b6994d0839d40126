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

inline constexpr const char* kBadColour = "not a colour (RRGGBB or R,G,B): ";

// The arguments of `effect`: KEYBOARD KEY|all EFFECT [COLOUR] [PARAM].
struct EffectWords {
  std::optional<std::uint8_t> key;  // empty for all keys
  std::uint8_t effect = 0;
  Colour colour;
  std::uint8_t param = 0;
  std::string problem;
};
// False, with `effect.problem` set, when the words are not such arguments.
bool ParseEffectWords(const std::vector<std::string>& words, EffectWords& effect);

}  // namespace halcy::client
