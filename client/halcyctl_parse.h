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

// A key of the model as typed: a number is its code, anything else a name of
// its layout (any case, blanks ignored). Null, with `problem` set, for none.
std::optional<std::uint8_t> ParseKey(const ModelData& model, const std::string& word,
                                     std::string& problem);

// The arguments of `effect` after the keyboard: KEY|all EFFECT [COLOUR] [ARG],
// EFFECT a name of the model's data or its command number.
struct EffectWords {
  std::optional<std::uint8_t> key;  // empty for all keys
  const EffectInfo* effect = nullptr;
  Colour colour;
  std::uint8_t param = 0;
  std::string problem;
};
// False, with `effect.problem` set, when the words are not such arguments.
bool ParseEffectWords(const ModelData& model, const std::vector<std::string>& words,
                      EffectWords& effect);

}  // namespace halcy::client
