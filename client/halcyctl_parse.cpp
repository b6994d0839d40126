/*
 * Turns typed text into checked values: options and words, numbers, colours, keys and effect
 * arguments. ParseCommandLine splits the arguments into options and plain words; ParseEffectWords
 * then suits the words after the keyboard, passing them to ParseKey, ParseColour and ParseNumber
 * in turn and checking them against the model's data. A failure comes back as an empty optional or
 * false, and the parsers that explain it leave a sentence in the caller's struct or string. The
 * usage text takes its lists of models from the same model data.
 */
#include "halcyctl_parse.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "halcyctl.h"

namespace halcy::client {

std::optional<unsigned long> ParseNumber(const std::string& text, unsigned long max) {
  // strtoul accepts a sign and wraps a negative number round to a large positive one, so a leading
  // sign has to be refused before the call.
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success; a value left by an earlier
  // call would make a good number look bad.
  errno = 0;
  unsigned long value = std::strtoul(text.c_str(), &end, 0);
  // The end pointer tells whether the whole text was used: "12x" stops at the x and is refused
  // rather than read as 12.
  if (errno != 0 || end == text.c_str() || *end != '\0' || value > max) return std::nullopt;
  return value;
}

// A comma decides the form. "255,0,0x10" gives {255, 0, 16}, since each part goes through
// ParseNumber; "1,,3" fails on its empty part and "1,2" on the count.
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
  // The length is checked on the digits without the #, so "#ff8000" passes and a three-digit "fff"
  // does not.
  if (digits.size() != 6) return std::nullopt;
  auto bytes = ParseHexBytes(digits);
  if (!bytes || bytes->size() != 3) return std::nullopt;
  return Colour{(*bytes)[0], (*bytes)[1], (*bytes)[2]};
}

// The number is tried first, so a key whose name is a digit cannot be reached by that name: "1"
// means code 1. The code is not looked up in the layout. A number above 255 falls through to the
// name search. `problem` is written on failure alone.
std::optional<std::uint8_t> ParseKey(const ModelData& model, const std::string& word,
                                     std::string& problem) {
  if (auto code = ParseNumber(word, 255)) return static_cast<std::uint8_t>(*code);
  if (const KeyPlace* key = FindKey(model, word)) return key->code;
  problem = "no key named '" + word + "' on the " + model.title + " (halcyctl keys " + model.name +
            " lists them)";
  return std::nullopt;
}

// Fills `effect` from left to right, so after a failure it may hold the parts read before the bad
// word; use them only when this returns true.
bool ParseEffectWords(const ModelData& model, const std::vector<std::string>& words,
                      EffectWords& effect) {
  auto wrong = [&](std::string why) {
    effect.problem = std::move(why);
    return false;
  };
  if (words.size() < 2 || words.size() > 4) {
    return wrong("effect takes a keyboard, a key (or all), an effect, [a colour] [an argument]");
  }
  const bool allKeys = words[0] == "all";
  if (!allKeys) {
    // ParseKey puts its own message into effect.problem, which is why the failure below returns
    // without calling wrong().
    effect.key = ParseKey(model, words[0], effect.problem);
    if (!effect.key) return false;
  }
  const std::string target = allKeys ? "an all-keys" : "a per-key";
  effect.effect = FindEffect(model, words[1], allKeys);
  // A name is tried before a number. The command number must also be of the kind asked for: keyAt
  // 0 marks an effect on all keys, so the number of a per-key effect after "all" leaves the
  // pointer null and ends in the message below.
  if (effect.effect == nullptr) {
    if (auto number = ParseNumber(words[1], 255)) {
      const EffectInfo* info = FindEffectByCommand(model, static_cast<std::uint8_t>(*number));
      if (info != nullptr && (info->keyAt == 0) == allKeys) effect.effect = info;
    }
  }
  if (effect.effect == nullptr) {
    return wrong("not " + target + " effect of the " + model.title + ": " + words[1] +
                 " (halcyctl keys " + model.name + " lists them)");
  }
  // Index of the next unread word. For "all", an effect, "ff0000" and "3", where the effect takes
  // a colour and an argument, it goes from 2 to 3 to 4 and nothing is left over.
  std::size_t next = 2;
  // A colour is compulsory for an effect that takes one. For an effect that takes none, the word
  // in this place is read as the argument instead.
  if (effect.effect->colour) {
    if (words.size() <= next) return wrong("effect " + words[1] + " needs a colour");
    auto colour = ParseColour(words[next++]);
    if (!colour) return wrong(kBadColour + words[next - 1]);
    effect.colour = *colour;
  }
  const EffectArgument& argument = effect.effect->argument;
  // An argument left out means the lowest value the effect allows.
  effect.param = argument.min;
  if (argument.kind != ArgumentKind::None && words.size() > next) {
    // ParseNumber checks the upper bound and the next line the lower. `next` has already moved on,
    // so the message names the word at next - 1.
    auto param = ParseNumber(words[next++], argument.max);
    if (!param || *param < argument.min) {
      return wrong("effect " + words[1] + " takes " + std::to_string(argument.min) + " to " +
                   std::to_string(argument.max) + ": " + words[next - 1]);
    }
    effect.param = static_cast<std::uint8_t>(*param);
  }
  if (words.size() > next) return wrong("too many arguments for effect " + words[1]);
  return true;
}

// One pass from left to right. Options may stand before or after the command, except after `raw`,
// and the first mistake ends the pass.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& line) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!line.words.empty() && line.words[0] == "raw") {
      // Once the command is `raw`, everything is kept as typed, even "--json" or "help"; options
      // for it have to come before the command.
      line.words.push_back(arg);
    } else if (arg == "-h" || arg == "--help" || arg == "help") {
      line.help = true;
      // Help ends the parsing at once, so mistakes later on the line are not reported.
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
        // Written as a negated range so that "nan", which strtod accepts, fails too: a comparison
        // with NaN is false. The upper limit also keeps the milliseconds within a 32-bit long.
        if (end == value.c_str() || *end != '\0' || !(seconds > 0 && seconds <= 86400)) {
          return line.Wrong("not a number of seconds: " + value);
        }
        // The cast cuts off the fraction, so adding a half rounds to the nearest millisecond: 2.5
        // s becomes 2500.5 and then 2500.
        line.timeout = std::chrono::milliseconds(static_cast<long>(seconds * 1000 + 0.5));
      }
    } else if (arg.size() > 1 && arg[0] == '-' && line.words.empty()) {
      // A dash is an error just before the command. After it, a word such as "-1" is passed on for
      // the command's own parser to judge, and a lone "-" is a word anywhere.
      return line.Wrong("unknown option " + arg);
    } else {
      line.words.push_back(arg);
    }
  }
  return true;
}

namespace {

// The names of the models whose data says yes, for the help text.
std::string ModelsWhere(bool (*can)(const ModelData&)) {
  std::string names;
  for (const ModelData* model : AllModelData()) {
    if (!can(*model)) continue;
    if (!names.empty()) names += ", ";
    names += model->name;
  }
  // The result stands inside brackets in the help text, so an empty list still needs a word.
  return names.empty() ? "none" : names;
}

}  // namespace

std::string HalcyctlUsage() {
  const std::string models = ModelsWhere([](const ModelData&) { return true; });
  const std::string afterCommit = ModelsWhere([](const ModelData& m) {
    // A model may have no per-key colour effect, hence the null check before its flag is read.
    const EffectInfo* colour = FindEffect(m, kColourEffect, false);
    return colour != nullptr && colour->shownAfterCommit;
  });
  const std::string effects =
      ModelsWhere([](const ModelData& m) { return m.capabilities.effects; });
  const std::string all =
      ModelsWhere([](const ModelData& m) { return m.capabilities.allKeysColour; });
  const std::string commit = ModelsWhere([](const ModelData& m) { return m.capabilities.commit; });
  const std::string flash =
      ModelsWhere([](const ModelData& m) { return m.capabilities.firmwareUpdate; });
  return "usage: halcyctl [--json] [--socket PATH] [--timeout SECONDS] COMMAND ...\n"
         "\n"
         "  list                              the connected keyboards: id, model, product id, "
         "firmware\n"
         "  version                           the service's version\n"
         "  identify KEYBOARD                 firmware version and HID path of a keyboard\n"
         "  keys KEYBOARD                     the keyboard's keys (code, name, place) and effects\n"
         "  show KEYBOARD [--svg FILE]        draw the keyboard with the colours the service "
         "keeps\n"
         "  key KEYBOARD KEY COLOUR           colour one key (" +
         afterCommit +
         ": shown after commit)\n"
         "  effect KEYBOARD KEY|all EFFECT [COLOUR] [ARG]\n"
         "                                    an effect on one key or on all (" +
         effects +
         ")\n"
         "  all KEYBOARD COLOUR               colour every key (" +
         all +
         ")\n"
         "  commit KEYBOARD                   send the lighting tables to the keyboard (" +
         commit +
         ")\n"
         "  forget KEYBOARD                   clear the lighting the service puts back for it\n"
         "  flash KEYBOARD FILE               write an Intel HEX firmware file (" +
         flash +
         ")\n"
         "  raw HEX...                        send the bytes as one request, print the reply\n"
         "\n"
         "KEYBOARD is a device id as listed (0xfffffe00) or a model name (" +
         models +
         ") for the\n"
         "first keyboard of that model. KEY is a key's name as 'halcyctl keys' lists it (Escape,\n"
         "F1, A, \"Left Shift\"; any case) or its code; a number is always a code. EFFECT is an\n"
         "effect's name or command number. COLOUR is RRGGBB or R,G,B.\n"
         "The socket is $HALCY_PIPE, else /run/halcy/halcy_pipe. show draws in colour on a\n"
         "terminal unless NO_COLOR is set.\n"
         "\n"
         "exit status: 0 done; 1 refused by the service or the keyboard, or no such keyboard;\n"
         "2 wrong command line; 3 service not running or not accessible; 4 no reply;\n"
         "5 firmware file failed the local check\n";
}

}  // namespace halcy::client
