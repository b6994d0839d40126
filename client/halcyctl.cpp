/*
 * Runs one command line: finds the command, checks its words, asks the service and turns the
 * outcome into text and an exit status. Run stores the global options first, because connecting
 * and printing depend on them. Commands for a keyboard pass through Resolve, which connects on
 * first need and searches the service's list. Helpers that can fail write the message themselves
 * and leave the exit status in their `status` parameter, so a command just returns it. What can be
 * checked locally is mostly checked before connecting.
 */
#include "halcyctl.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>

#include "halcy/client.h"
#include "halcyctl_output.h"
#include "halcyctl_parse.h"
#include "halcyctl_show.h"

namespace halcy::client {
namespace {

using std::chrono::milliseconds;

// Serves a single command line. It keeps references to both streams, so they must outlive it.
class Halcyctl {
 public:
  Halcyctl(std::ostream& out, std::ostream& err, const HalcyctlOptions& options)
      : out_(out), err_(err), options_(options), endpoint_(options.endpoint) {}

  int Run(const std::vector<std::string>& args);

 private:
  // A wrong command line: what is wrong, and where to read more.
  int Usage(const std::string& problem) {
    err_ << "halcyctl: " << problem << "\ntry 'halcyctl --help'\n";
    return ExitUsage;
  }
  // Returns the status it is given, so a command can write its message and end in one statement.
  int Message(const std::string& text, int status) {
    err_ << "halcyctl: " << text << "\n";
    return status;
  }
  // The exit status and message of a failed operation, by its kind.
  template <class T>
  int Failed(const Result<T>& result) {
    // Only a bad argument goes through Usage and gets the hint about --help. The default takes the
    // remaining kinds, a timeout among them, and ends with ExitNoReply.
    switch (result.kind) {
      case ErrorKind::Refused:
      case ErrorKind::NotSupported:
        return Message(result.error, ExitRefused);
      case ErrorKind::BadFile:
        return Message(result.error, ExitBadFile);
      case ErrorKind::BadArgument:
        return Usage(result.error);
      case ErrorKind::AccessDenied:
        return Message(result.error, ExitUnreachable);
      default:
        return Message(result.error, ExitNoReply);
    }
  }
  bool Connect(int& status);
  // The keyboard a command-line word names: an id, or a model name for the
  // first keyboard of that model. Writes the message when there is none.
  std::optional<Keyboard> Resolve(const std::string& word, int& status);
  // The outcome of a device command, with `done` said when it went through.
  int Done(const Keyboard& keyboard, std::uint8_t command, const Outcome& outcome,
           const std::string& done);
  // The data of the keyboard's model; null, with the message written, for a
  // keyboard of a model this build does not know.
  const ModelData* DataFor(const Keyboard& keyboard, int& status);

  int List();
  int Version();
  int Identify(const std::vector<std::string>& words);
  int Keys(const std::vector<std::string>& words);
  int Show(const std::vector<std::string>& words);
  int Key(const std::vector<std::string>& words);
  int Effect(const std::vector<std::string>& words);
  int AllKeys(const std::vector<std::string>& words);
  int Commit(const std::vector<std::string>& words);
  int Forget(const std::vector<std::string>& words);
  int Flash(const std::vector<std::string>& words);
  int Raw(const std::vector<std::string>& words);

  std::ostream& out_;
  std::ostream& err_;
  HalcyctlOptions options_;
  // Starts as the endpoint of the options; one given on the command line replaces it in Run.
  std::string endpoint_;
  bool json_ = false;
  // Empty when the command line gives none, which leaves the defaults of ClientOptions in force.
  std::optional<milliseconds> timeout_;
  // Holds a value only while connected; Connect relies on this to tell whether there is work to
  // do.
  std::optional<Client> client_;
};

// Does nothing when already connected, so any command may call it before using client_. `status`
// is written only on failure.
bool Halcyctl::Connect(int& status) {
  if (client_) return true;
  ClientOptions options;
  // The one timeout option covers both waits, so a short value also limits how long a firmware
  // update may take.
  if (timeout_) options.replyTimeout = options.flashTimeout = *timeout_;
  client_.emplace(options);
  Outcome connected = client_->Connect(endpoint_);
  if (connected) return true;
  // Drops the client that failed to connect; otherwise the next call would find a value and report
  // success.
  client_.reset();
  status = Message(connected.error, ExitUnreachable);
  return false;
}

// Returns the keyboard as the service lists it now, so a command works on one that was present a
// moment ago. `status` is meaningful only when the result is empty.
std::optional<Keyboard> Halcyctl::Resolve(const std::string& word, int& status) {
  std::optional<Model> model = ModelFromName(word);
  std::optional<unsigned long> id = ParseNumber(word, 0xFFFFFFFFul);
  // A word that is neither is a usage error, reported without needing the service.
  if (!model && !id) {
    status = Usage("not a keyboard id or model name: " + word);
    return std::nullopt;
  }
  if (!Connect(status)) return std::nullopt;
  auto keyboards = client_->ListKeyboards();
  if (!keyboards) {
    status = Failed(keyboards);
    return std::nullopt;
  }
  for (const Keyboard& keyboard : keyboards.value) {
    // The first match in list order wins. With two keyboards of one model connected, the second
    // can be reached only by its id.
    if ((model && keyboard.model == *model) || (id && keyboard.deviceId == *id)) return keyboard;
  }
  // When no model was named the id must be set, as the check above let the word through, so
  // reading it here is valid.
  status = Message(model ? "no " + ModelName(*model) + " keyboard is connected"
                         : "no keyboard with id " + IdText(static_cast<std::uint32_t>(*id)),
                   ExitRefused);
  return std::nullopt;
}

// `command` is used only for the JSON record. A command that the service answered with a refusal
// writes its record to out_ and then also a message to err_, with a failing exit status. Without a
// reply there is no record, only the message.
int Halcyctl::Done(const Keyboard& keyboard, std::uint8_t command, const Outcome& outcome,
                   const std::string& done) {
  if (json_ && outcome.replied) output::CommandJson(out_, keyboard, command, outcome);
  if (!outcome) return Failed(outcome);
  if (!json_) out_ << done << "\n";
  return ExitOk;
}

const ModelData* Halcyctl::DataFor(const Keyboard& keyboard, int& status) {
  const ModelData* data = DataOf(keyboard.model);
  if (data == nullptr) {
    status =
        Message("keyboard " + IdText(keyboard.deviceId) + " is of an unknown model", ExitRefused);
  }
  return data;
}

// An empty list is a success: the exit status says whether the service answered, not whether a
// keyboard is present.
int Halcyctl::List() {
  int status = ExitOk;
  if (!Connect(status)) return status;
  auto keyboards = client_->ListKeyboards();
  if (!keyboards) return Failed(keyboards);
  output::KeyboardList(out_, keyboards.value, json_);
  return ExitOk;
}

int Halcyctl::Version() {
  int status = ExitOk;
  if (!Connect(status)) return status;
  auto version = client_->Version();
  if (!version) return Failed(version);
  output::Version(out_, version.value, json_);
  return ExitOk;
}

int Halcyctl::Identify(const std::vector<std::string>& words) {
  if (words.size() != 1) return Usage("identify takes one keyboard");
  int status = ExitOk;
  auto keyboard = Resolve(words[0], status);
  if (!keyboard) return status;
  auto info = client_->Identify(*keyboard);
  if (!info) return Failed(info);
  output::Identity(out_, *keyboard, info.value, json_);
  return ExitOk;
}

int Halcyctl::Keys(const std::vector<std::string>& words) {
  if (words.size() != 1) return Usage("keys takes one keyboard");
  // A model name needs no service: the layout is the model's data.
  if (const ModelData* model = FindModelData(words[0])) {
    output::KeyList(out_, *model, json_);
    return ExitOk;
  }
  int status = ExitOk;
  auto keyboard = Resolve(words[0], status);
  if (!keyboard) return status;
  // Here the word was an id, so the model is known only from the connected keyboard.
  const ModelData* model = DataFor(*keyboard, status);
  if (model == nullptr) return status;
  output::KeyList(out_, *model, json_);
  return ExitOk;
}

// The option may stand before or after the keyboard: "--svg a.svg 5" and "5 --svg a.svg" mean the
// same. If it is repeated, the last file wins.
int Halcyctl::Show(const std::vector<std::string>& words) {
  std::optional<std::string> svg;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--svg") {
      if (i + 1 == words.size()) return Usage("--svg needs a file");
      // Steps over the file name, so it isn't counted as a second keyboard.
      svg = words[++i];
    } else {
      rest.push_back(words[i]);
    }
  }
  if (rest.size() != 1) return Usage("show takes one keyboard");
  int status = ExitOk;
  auto keyboard = Resolve(rest[0], status);
  if (!keyboard) return status;
  const ModelData* model = DataFor(*keyboard, status);
  if (model == nullptr) return status;
  auto lights = client_->ShownLighting(*keyboard);
  if (!lights) return Failed(lights);
  const std::string title = std::string(model->title) + " " + IdText(keyboard->deviceId) +
                            ": the colours the service keeps";
  // The file is written before anything goes to out_, so a failed write leaves no output that
  // looks like success.
  if (svg) {
    std::ofstream file(*svg, std::ios::binary | std::ios::trunc);
    file << output::KeyboardSvg(*model, lights.value, title);
    // Closing flushes what is still buffered and records a failure in the stream, so the single
    // test below covers opening, writing and closing.
    file.close();
    if (!file) return Message("cannot write " + *svg, ExitRefused);
  }
  // JSON and the picture file don't exclude each other: with both asked for, the file is written
  // and the record printed, without the "wrote" line.
  if (json_) {
    output::ShownJson(out_, *keyboard, *model, lights.value);
  } else if (svg) {
    out_ << "wrote " << *svg << " (" << lights.value.size() << " coloured keys)\n";
  } else {
    if (!options_.colour) out_ << title << "\n\n";
    output::KeyboardPicture(out_, *model, lights.value, options_.colour);
  }
  return ExitOk;
}

int Halcyctl::Key(const std::vector<std::string>& words) {
  if (words.size() != 3) return Usage("key takes a keyboard, a key and a colour");
  auto colour = ParseColour(words[2]);
  if (!colour) return Usage(kBadColour + words[2]);
  // Named by its model, the keyboard's keys are known before connecting.
  std::string problem;
  std::optional<std::uint8_t> key;
  if (const ModelData* named = FindModelData(words[0])) {
    key = ParseKey(*named, words[1], problem);
    // A wrong key is reported here without a connection; by id, the same check has to wait until
    // the model is known.
    if (!key) return Usage(problem);
  }
  int status = ExitOk;
  auto keyboard = Resolve(words[0], status);
  if (!keyboard) return status;
  if (Outcome supported = Supports(*keyboard, Operation::KeyColour); !supported) {
    return Failed(supported);
  }
  const ModelData* model = DataFor(*keyboard, status);
  if (model == nullptr) return status;
  // Still empty only when the keyboard was given by id. A key parsed earlier stays valid, since
  // Resolve returned a keyboard of the named model.
  if (!key) key = ParseKey(*model, words[1], problem);
  if (!key) return Usage(problem);
  const EffectInfo* effect = FindEffect(*model, kColourEffect, false);
  // May be null for a code that the model's layout doesn't list; the message then shows the bare
  // number, as in "key 41 of".
  const KeyPlace* place = FindKeyByCode(*model, *key);
  std::string done = "key " +
                     (place ? std::string(place->name) + " (" + std::to_string(*key) + ")"
                            : std::to_string(*key)) +
                     " of " + IdText(keyboard->deviceId) + " set";
  // On such models the new colour isn't visible yet, so the message names the command that shows
  // it.
  if (effect != nullptr && effect->shownAfterCommit) {
    done += " (shown after: halcyctl commit " + IdText(keyboard->deviceId) + ")";
  }
  // The effect's command byte is reported where the model has a plain colour command, and the
  // general one otherwise.
  return Done(*keyboard, effect ? effect->command : kCommandKeyColor,
              client_->SetKeyColour(*keyboard, *key, *colour), done);
}

// The words after the keyboard can be read only with the model's data, so they are parsed before
// connecting when the model is named, and after Resolve when an id is given.
int Halcyctl::Effect(const std::vector<std::string>& words) {
  if (words.empty()) return Usage("effect takes a keyboard, a key (or all) and an effect");
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  EffectWords effect;
  const ModelData* named = FindModelData(words[0]);
  // A named model without effects skips the parse, and its words stay unparsed. The Supports check
  // below must refuse such a keyboard, because effect.effect is used after it.
  if (named != nullptr && named->capabilities.effects && !ParseEffectWords(*named, rest, effect)) {
    return Usage(effect.problem);
  }
  int status = ExitOk;
  auto keyboard = Resolve(words[0], status);
  if (!keyboard) return status;
  if (Outcome supported = Supports(*keyboard, Operation::KeyEffect); !supported) {
    return Failed(supported);
  }
  const ModelData* model = DataFor(*keyboard, status);
  if (model == nullptr) return status;
  // Both pointers lead into the same model table, so equal pointers mean the words were already
  // parsed with this model's data. For an id `named` is null and the parse happens here.
  if (model != named && !ParseEffectWords(*model, rest, effect)) return Usage(effect.problem);
  const KeyPlace* place = effect.key ? FindKeyByCode(*model, *effect.key) : nullptr;
  const std::string target = !effect.key ? "all keys"
                             : place     ? std::string(place->name)
                                         : "key " + std::to_string(*effect.key);
  // No key means all keys, for which 0 is passed as the key.
  return Done(*keyboard, effect.effect->command,
              client_->Lighting(*keyboard, *effect.effect, effect.key.value_or(0), effect.colour,
                                effect.param),
              "effect " + std::string(effect.effect->name) + " set on " + target + " of " +
                  IdText(keyboard->deviceId));
}

// Asks for no model data, so a keyboard of an unknown model, given by its id, isn't turned away
// here; the outcome of the client call decides. Commit and Forget work the same way.
int Halcyctl::AllKeys(const std::vector<std::string>& words) {
  if (words.size() != 2) return Usage("all takes a keyboard and a colour");
  auto colour = ParseColour(words[1]);
  if (!colour) return Usage(kBadColour + words[1]);
  int status = ExitOk;
  auto keyboard = Resolve(words[0], status);
  if (!keyboard) return status;
  return Done(*keyboard, kCommandAllKeysColor, client_->SetAllKeysColour(*keyboard, *colour),
              "all keys of " + IdText(keyboard->deviceId) + " set");
}

int Halcyctl::Commit(const std::vector<std::string>& words) {
  if (words.size() != 1) return Usage("commit takes one keyboard");
  int status = ExitOk;
  auto keyboard = Resolve(words[0], status);
  if (!keyboard) return status;
  return Done(*keyboard, kCommandCommit, client_->Commit(*keyboard),
              "lighting tables of " + IdText(keyboard->deviceId) + " committed");
}

int Halcyctl::Forget(const std::vector<std::string>& words) {
  if (words.size() != 1) return Usage("forget takes one keyboard");
  int status = ExitOk;
  auto keyboard = Resolve(words[0], status);
  if (!keyboard) return status;
  return Done(*keyboard, kCommandForgetLighting, client_->Forget(*keyboard),
              "remembered lighting of " + IdText(keyboard->deviceId) + " forgotten");
}

int Halcyctl::Flash(const std::vector<std::string>& words) {
  if (words.size() != 2) return Usage("flash takes a keyboard and a firmware file");
  // The file is checked before the service is contacted, so a bad file ends with ExitBadFile even
  // when no service is running.
  auto file = CheckFirmwareFile(words[1]);
  if (!file) return Failed(file);
  int status = ExitOk;
  auto keyboard = Resolve(words[0], status);
  if (!keyboard) return status;
  if (Outcome supported = Supports(*keyboard, Operation::Flash); !supported) {
    return Failed(supported);
  }
  const std::string& path = file.value.path;
  if (!json_) {
    // The endl flushes, so the line is visible during the long wait that follows.
    out_ << "writing " << path << " (" << file.value.dataRecords << " data records) to "
         << IdText(keyboard->deviceId) << " ..." << std::endl;
  }
  // JSON mode turns the rewritten progress line off, even on a terminal.
  const bool interactive = options_.interactive && !json_;
  auto flash = client_->Flash(*keyboard, file.value, output::Progress(err_, interactive, json_));
  // The progress line is rewritten in place and never ends itself; this newline keeps the next
  // message from being appended to it.
  if (interactive) err_ << "\n";
  // An update that finished with a failure still gets its record, followed by the message. One
  // that didn't finish gets only the message.
  if (json_ && flash.value.finished) output::FlashJson(out_, *keyboard, path, flash);
  if (!flash) return Failed(flash);
  if (!json_) {
    out_ << "flashed " << IdText(keyboard->deviceId) << " in "
         << output::SecondsText(flash.value.seconds) << " s\n";
  }
  return ExitOk;
}

// The request is sent as typed, without a header being added. "00000000 0100 0f" is a whole one:
// id 0, kind 1 (low byte first), command 15.
int Halcyctl::Raw(const std::vector<std::string>& words) {
  std::string text;
  // The blank after each word keeps a byte from spanning two words: "0 f" is refused, not read as
  // 0f.
  for (const std::string& word : words) text += word + " ";
  auto request = ParseHexBytes(text);
  if (!request || request->empty() || request->size() > kMessageAreaSize) {
    return Usage("raw takes 1 to 1024 bytes as hex digits, such as: raw 00000000 0100 0f");
  }
  int status = ExitOk;
  if (!Connect(status)) return status;
  auto raw = client_->Raw(*request);
  // Silence can be a normal result for a raw request, so it gets its own explanation; the exit
  // status is the one Failed would give.
  if (raw.kind == ErrorKind::Timeout) {
    return Message("no reply (the service sends none to a request it does not answer)",
                   ExitNoReply);
  }
  if (!raw) return Failed(raw);
  output::RawReply(out_, raw.value, json_);
  return ExitOk;
}

// The options are stored before a command is chosen, since Connect reads the endpoint and timeout
// and the commands read json_. Help returns before that and needs no command word.
int Halcyctl::Run(const std::vector<std::string>& args) {
  CommandLine line;
  if (!ParseCommandLine(args, line)) return Usage(line.problem);
  if (line.help) {
    out_ << HalcyctlUsage();
    return ExitOk;
  }
  json_ = line.json;
  if (line.endpoint) endpoint_ = *line.endpoint;
  timeout_ = line.timeout;
  std::vector<std::string>& words = line.words;
  if (words.empty()) return Usage("no command given");
  // Must be a copy: erasing the first word shifts the others down, and a reference would then name
  // the next word.
  const std::string command = words[0];
  words.erase(words.begin());
  // These two take no words, so their count is checked here; the other commands check their own.
  if (command == "list") return words.empty() ? List() : Usage("list takes no arguments");
  if (command == "version") return words.empty() ? Version() : Usage("version takes no arguments");
  if (command == "identify") return Identify(words);
  if (command == "keys") return Keys(words);
  if (command == "show") return Show(words);
  if (command == "key") return Key(words);
  if (command == "effect") return Effect(words);
  if (command == "all") return AllKeys(words);
  if (command == "commit") return Commit(words);
  if (command == "forget") return Forget(words);
  if (command == "flash") return Flash(words);
  if (command == "raw") return Raw(words);
  return Usage("unknown command " + command);
}

}  // namespace

// Each call gets a new object, so neither options nor a connection carry over from one command
// line to the next.
int RunHalcyctl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                const HalcyctlOptions& options) {
  Halcyctl tool(out, err, options);
  return tool.Run(args);
}

}  // namespace halcy::client
