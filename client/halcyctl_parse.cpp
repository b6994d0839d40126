#include "halcyctl_parse.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "halcyctl.h"

namespace halcy::client {

std::optional<unsigned long> ParseNumber(const std::string& text, unsigned long max) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0' || value > max) return std::nullopt;
  return value;
}

std::optional<Colour> ParseColour(const std::string& text) {
  if (text.find(',') != std::string::npos) {
    std::vector<std::uint8_t> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, ',')) {
      auto value = ParseNumber(part, 255);
      if (!value) return std::nullopt;
      parts.push_back(static_cast<std::uint8_t>(*value));
    }
    if (parts.size() != 3) return std::nullopt;
    return Colour{parts[0], parts[1], parts[2]};
  }
  std::string digits = !text.empty() && text[0] == '#' ? text.substr(1) : text;
  if (digits.size() != 6) return std::nullopt;
  auto bytes = ParseHexBytes(digits);
  if (!bytes || bytes->size() != 3) return std::nullopt;
  return Colour{(*bytes)[0], (*bytes)[1], (*bytes)[2]};
}

bool ParseEffectWords(const std::vector<std::string>& words, EffectWords& effect) {
  auto wrong = [&](std::string why) {
    effect.problem = std::move(why);
    return false;
  };
  if (words.size() < 3 || words.size() > 5) {
    return wrong("effect takes a keyboard, a key (or all), an effect, [a colour] [a parameter]");
  }
  const bool allKeys = words[1] == "all";
  if (!allKeys) {
    auto key = ParseNumber(words[1], 255);
    if (!key) return wrong("not a key code from 0 to 255: " + words[1]);
    effect.key = static_cast<std::uint8_t>(*key);
  }
  auto number = ParseNumber(words[2], 255);
  effect.effect = static_cast<std::uint8_t>(number.value_or(0));
  if (!number || !(allKeys ? IsAllKeysEffect(effect.effect) : IsKeyEffect(effect.effect))) {
    return wrong("not a" + std::string(allKeys ? "n all-keys" : " per-key") +
                 " effect command: " + words[2]);
  }
  std::size_t next = 3;
  if (EffectTakesColour(effect.effect, allKeys)) {
    if (words.size() <= next) return wrong("effect " + words[2] + " needs a colour");
    auto colour = ParseColour(words[next++]);
    if (!colour) return wrong(kBadColour + words[next - 1]);
    effect.colour = *colour;
  }
  if (words.size() > next) {
    auto param = ParseNumber(words[next++], 255);
    if (!param) return wrong("not a parameter from 0 to 255: " + words[next - 1]);
    effect.param = static_cast<std::uint8_t>(*param);
  }
  if (words.size() > next) return wrong("too many arguments for effect " + words[2]);
  return true;
}

bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& line) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!line.words.empty() && line.words[0] == "raw") {
      line.words.push_back(arg);
    } else if (arg == "-h" || arg == "--help" || arg == "help") {
      line.help = true;
      return true;
    } else if (arg == "--json") {
      line.json = true;
    } else if (arg == "--socket" || arg == "--timeout") {
      if (i + 1 == args.size()) return line.Wrong(arg + " needs a value");
      const std::string& value = args[++i];
      if (arg == "--socket") {
        line.endpoint = value;
      } else {
        char* end = nullptr;
        const double seconds = std::strtod(value.c_str(), &end);
        if (end == value.c_str() || *end != '\0' || !(seconds > 0 && seconds <= 86400)) {
          return line.Wrong("not a number of seconds: " + value);
        }
        line.timeout = std::chrono::milliseconds(static_cast<long>(seconds * 1000 + 0.5));
      }
    } else if (arg.size() > 1 && arg[0] == '-' && line.words.empty()) {
      return line.Wrong("unknown option " + arg);
    } else {
      line.words.push_back(arg);
    }
  }
  return true;
}

std::string HalcyctlUsage() {
  return R"(usage: halcyctl [--json] [--socket PATH] [--timeout SECONDS] COMMAND ...

  list                              the connected keyboards: id, model, product id, firmware
  version                           the service's version
  identify KEYBOARD                 firmware version and HID path of a keyboard
  key KEYBOARD KEY COLOUR           colour one key (Basso: shown after commit)
  effect KEYBOARD KEY EFFECT [COLOUR] [PARAM]
                                    a per-key effect command of a Basso or Corvo
                                    (3 5 7 9 10 11 64 129 131 133 135 137 138 139 192);
                                    KEY all with 2 4 6 8 12 for every key
  all KEYBOARD COLOUR               colour every key (Basso, Corvo)
  commit KEYBOARD                   send a Basso's lighting tables to the keyboard
  forget KEYBOARD                   clear the lighting the service puts back for it
  flash KEYBOARD FILE               write an Intel HEX firmware file to an Alto
  raw HEX...                        send the bytes as one request, print the reply

KEYBOARD is a device id as listed (0xfffffe00) or a model name (alto, basso, corvo) for the
first keyboard of that model. KEY is the key code (Alto: the key index). COLOUR is RRGGBB or R,G,B.
The socket is $HALCY_PIPE, else /run/halcy/halcy_pipe.

exit status: 0 done; 1 refused by the service or the keyboard, or no such keyboard;
2 wrong command line; 3 service not running or not accessible; 4 no reply;
5 firmware file failed the local check
)";
}

}  // namespace halcy::client
