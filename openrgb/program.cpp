/*
 * Reads the command line, opens the listening port and runs the loop that serves clients until
 * told to stop. The poller yields socket events, the loop hands them to the server, and the server
 * works on the hub, which reaches the keyboards through service backends. In the other direction,
 * a list change in the hub wakes the poller so that the loop comes round and the server can tell
 * its clients. Sockets are handled only on the thread that calls RunProgram; the log has a lock so
 * that other threads may write to it.
 */
#include "program.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "keyboard_hub.h"
#include "sdk_server.h"
#include "service_backend.h"
#include "wire/wire_format.h"

namespace halcy::openrgb {
namespace {

// Asked for this often only from a service that does not tell of changes.
constexpr std::chrono::milliseconds kListPollEvery{1000};
// Where the poller cannot be woken, with clients the loop looks this often
// for a list change to push; else it sleeps until a deadline, a connection,
// a list change, or this long (on Linux a stop signal ends the wait at once).
constexpr std::chrono::milliseconds kPushWait{50};
constexpr std::chrono::milliseconds kIdleWait{2000};
// The service serves four connections at once: a lane each for three
// keyboards (more share them) leaves one to its other clients.
constexpr std::size_t kServiceLanes = 3;
// Usage and the error in ParseOptions spell this number out as text, so change them together.
constexpr std::size_t kMaxClientsLimit = 256;

// One log line for a frame. snprintf cuts it at 159 characters, so a long model text cannot
// overrun the buffer.
std::string FrameText(const KeyboardHub::FrameReport& frame) {
  char text[160];
  std::snprintf(text, sizeof text, "frame: %s 0x%08x keys=%zu mode=%s %s delay=%.1fms",
                ModelText(frame.model).c_str(), frame.deviceId, frame.keysSent,
                frame.modeApplied ? "applied" : "kept", frame.ok ? "ok" : "failed",
                std::chrono::duration<double, std::milli>(frame.delay).count());
  return text;
}

}  // namespace

std::string Usage() {
  return R"(usage: halcy-openrgb [--listen ADDR:PORT] [--socket PATH] [--max-clients N] [--profiles DIR]

Serves the keyboards of the Halcy service to clients of the OpenRGB SDK protocol.

  --listen ADDR:PORT   where to listen (default 127.0.0.1:6742). The protocol has no
                       authentication: an address other than loopback lets everyone who
                       reaches it control the keyboards.
  --socket PATH        the service's socket (default $HALCY_PIPE, else /run/halcy/halcy_pipe)
  --max-clients N      clients served at once, 1 to 256 (default 16); more wait, and one
                       idle 10 s gives its place to one that waits
  --profiles DIR       where OpenRGB profiles are kept (default $STATE_DIRECTORY; without
                       either, none are)
  --verbose            a line for every frame sent to a keyboard
)";
}

// Stops at the first problem and returns its text. Help does not end the parsing, so "--help
// --bad" is still an error. When an option is repeated, the last value counts.
std::variant<Options, std::string> ParseOptions(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      options.help = true;
      continue;
    }
    if (arg == "--verbose") {
      options.verbose = true;
      continue;
    }
    // Checked before the value is looked for, so an unknown last argument is called unknown rather
    // than said to need a value.
    if (arg != "--listen" && arg != "--socket" && arg != "--max-clients" && arg != "--profiles") {
      return "unknown argument " + arg;
    }
    if (i + 1 == args.size()) return arg + " needs a value";
    // Takes the next argument whatever it looks like: "--socket --verbose" makes "--verbose" the
    // path. The increment keeps the loop from reading it again as an option.
    const std::string& value = args[++i];
    if (arg == "--listen") {
      auto address = ParseListenAddress(value);
      if (!address) return "not an IPv4 ADDR:PORT: " + value;
      options.listen = *address;
    } else if (arg == "--socket") {
      options.serviceEndpoint = value;
    } else if (arg == "--profiles") {
      options.profileDirectory = value;
    } else {
      std::size_t count = 0;
      // from_chars stops at the first character that is no digit, so end is compared as well:
      // "16x" is refused although 16 was read. A number too large for size_t sets error.
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
      if (error != std::errc() || end != value.data() + value.size() || count == 0 ||
          count > kMaxClientsLimit) {
        return "not a number of clients from 1 to 256: " + value;
      }
      options.maxClients = count;
    }
  }
  return options;
}

int RunProgram(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const std::atomic<bool>& stop) {
  auto parsed = ParseOptions(args);
  if (auto* problem = std::get_if<std::string>(&parsed)) {
    err << "halcy-openrgb: " << *problem << "\n\n" << Usage();
    return 2;
  }
  Options options = std::get<Options>(parsed);
  if (options.help) {
    out << Usage();
    return 0;
  }
  // The command line wins; the environment is asked only when no directory was given.
  if (options.profileDirectory.empty()) {
    if (const char* state = std::getenv("STATE_DIRECTORY")) options.profileDirectory = state;
  }
  std::mutex logMutex;
  // Holds err and logMutex by reference, so both must outlive the hub and the server, which are
  // given this function. The lock keeps lines from mixing.
  auto log = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex);
    err << "halcy-openrgb: " << text << std::endl;
  };
  const std::string endpoint =
      options.serviceEndpoint.empty() ? DefaultPipeEndpoint() : options.serviceEndpoint;

  std::unique_ptr<NetPoller> poller = NetPoller::Create();
  std::string error;
  if (!poller->Listen(options.listen, error)) {
    log("cannot listen: " + error);
    return 1;
  }
  ListenAddress bound = options.listen;
  // With port 0 the system chooses the port, so the log must show the one really bound.
  bound.port = poller->LocalPort();
  if (!bound.IsLoopback()) {
    log("listening on " + bound.Text() +
        ", not a loopback address: the protocol has no authentication, anyone who reaches it "
        "controls the keyboards");
  }
  log("listening on " + bound.Text() + ", keyboards from the service at " + endpoint);

  ServiceBackend backend(endpoint);
  KeyboardHub::FrameObserver observer;
  if (options.verbose)
    observer = [&](const KeyboardHub::FrameReport& frame) { log(FrameText(frame)); };
  // The endpoint is copied into the function, which makes a separate backend for each call.
  HubLanes lanes{[endpoint] { return std::make_unique<ServiceBackend>(endpoint); }, kServiceLanes};
  // The socket loop sleeps while nothing happens; a list change wakes it to
  // tell the clients.
  KeyboardHub hub(backend, log, observer, lanes, [&poller] { poller->Wake(); });
  ServerLimits limits;
  limits.maxClients = options.maxClients;
  // Declared before the server, which gets a plain pointer to it and so must be destroyed first.
  // Null tells the server that no profiles are kept.
  std::optional<ProfileStore> profiles;
  if (!options.profileDirectory.empty()) profiles.emplace(options.profileDirectory);
  SdkServer server(hub, *poller, log, limits, profiles ? &*profiles : nullptr);
  hub.Start(kListPollEvery);

  // The flag is read once per round, so where nothing interrupts the wait a stop is noticed after
  // at most kIdleWait plus the work of that round.
  while (!stop.load()) {
    const auto before = SdkServer::Clock::now();
    const bool clients = server.ClientCount() + server.WaitingCount() > 0;
    auto wait = clients && !poller->CanWake() ? kPushWait : kIdleWait;
    if (auto deadline = server.NextDeadline(before)) {
      // Rounded up and one more millisecond, so that the deadline has passed on waking; rounding
      // down could wake the loop too early and make it spin. 12.3 ms left gives 14 ms, unless wait
      // is already shorter.
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline) +
                                std::chrono::milliseconds(1));
    }
    for (NetPoller::Event& event : poller->Poll(wait)) {
      // Taken anew for each event, since handling the earlier ones takes time.
      const auto now = SdkServer::Clock::now();
      switch (event.kind) {
        case NetPoller::Event::Kind::Accepted:
          // A refused connection is still open in the poller, so it is closed here.
          if (!server.OnAccepted(event.client, event.peer, now)) poller->Close(event.client);
          break;
        case NetPoller::Event::Kind::Data:
          server.OnData(event.client, event.bytes, now);
          break;
        case NetPoller::Event::Kind::Closed:
          server.OnClosed(event.client);
          break;
      }
    }
    // Runs after an empty Poll as well, so work that is due by time does not depend on traffic.
    server.Tick(SdkServer::Clock::now());
  }
  // Stopped while the poller, the backend and the log it uses still exist.
  hub.Stop();
  log("stopped");
  return 0;
}

}  // namespace halcy::openrgb
