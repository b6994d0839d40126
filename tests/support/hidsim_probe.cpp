// Preloaded beside libhidsim.so into the unchanged service program: lets a
// test plug and unplug the emulated keyboards from outside the process and
// read the lighting they hold. It stands in for udev as well, so that each
// plug and unplug reaches the service's hot-plug watcher as a hidraw event.

#include <libudev.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alto/alto_model.h"
#include "basso/basso_model.h"
#include "corvo/corvo_model.h"
#include "hidsim.h"

namespace {

// The one fake monitor and the events queued on it.
int eventPipe[2] = {-1, -1};
std::mutex eventMutex;
std::string pendingActions;  // one letter per event: a(dd), r(emove)
struct FakeDevice {
  const char* action;
};
FakeDevice addEvent{"add"};
FakeDevice removeEvent{"remove"};
int fakeMonitor;

void QueueEvent(char action) {
  {
    std::lock_guard lock(eventMutex);
    pendingActions += action;
  }
  const char byte = action;
  [[maybe_unused]] ssize_t n = write(eventPipe[1], &byte, 1);
}

std::shared_ptr<hidsim::Device> Find(const std::string& model) {
  for (const auto& device : hidsim::Bus::Instance().Devices()) {
    if (device->Plugged() && device->Interfaces()[0].path.rfind("hidsim/" + model, 0) == 0) {
      return device;
    }
  }
  return nullptr;
}

std::string Hex(const std::uint8_t* bytes, std::size_t count) {
  std::string out;
  char two[4];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// What the keyboard shows, as text two states can be compared by.
std::string State(const std::string& model) {
  std::shared_ptr<hidsim::Device> device = Find(model);
  if (!device) return "no such keyboard\n";
  std::ostringstream out;
  if (model == "alto") {
    auto& alto = device->ModelAs<hidsim::AltoModel>();
    for (int bank = 0; bank < 3; ++bank) {
      for (int key = 0; key < 256; ++key) {
        if (auto data =
                alto.KeyState(static_cast<std::uint8_t>(bank), static_cast<std::uint8_t>(key))) {
          out << "record " << bank << " " << key << " " << Hex(data->data(), data->size()) << "\n";
        }
      }
    }
    for (int command = 43; command <= 45; ++command) {
      if (auto data = alto.LastData(static_cast<std::uint8_t>(command))) {
        out << "setting " << command << " " << Hex(data->data(), data->size()) << "\n";
      }
    }
  } else if (model == "corvo") {
    auto& corvo = device->ModelAs<hidsim::CorvoModel>();
    for (int key = 0; key < 256; ++key) {
      const auto state = corvo.Key(static_cast<std::uint8_t>(key));
      out << "key " << key << " " << int(state.effect) << " " << Hex(state.color.data(), 3) << " "
          << state.durationMs << " " << int(state.parameter) << "\n";
    }
  } else if (model == "basso") {
    auto& basso = device->ModelAs<hidsim::BassoModel>();
    const std::uint8_t profile = basso.CurrentProfile();
    const auto tables = basso.TablesOf(profile);
    out << "profile " << int(profile) << "\n"
        << "primaryColors " << Hex(tables.primaryColors.data(), tables.primaryColors.size()) << "\n"
        << "secondaryColors " << Hex(tables.secondaryColors.data(), tables.secondaryColors.size())
        << "\n"
        << "primaryEffects " << Hex(tables.primaryEffects.data(), tables.primaryEffects.size())
        << "\n"
        << "secondaryEffects "
        << Hex(tables.secondaryEffects.data(), tables.secondaryEffects.size()) << "\n"
        << "secondaryParams " << Hex(tables.secondaryParams.data(), tables.secondaryParams.size())
        << "\n";
  }
  return out.str();
}

// Where "received" starts for each keyboard: set by "mark" and by a plug.
std::map<std::string, std::size_t> marks;
std::mutex marksMutex;

// What the keyboard was sent, one message a line: Alto command packets
// (command and data, without the sequence number the host counts), Corvo
// frames, Basso output reports.
std::vector<std::string> Received(const std::string& model) {
  std::vector<std::string> lines;
  std::shared_ptr<hidsim::Device> device = Find(model);
  if (!device) return lines;
  if (model == "alto") {
    for (const auto& packet : device->ModelAs<hidsim::AltoModel>().Packets()) {
      lines.push_back(std::to_string(packet.command) + " " +
                      Hex(packet.data.data(), packet.data.size()));
    }
  } else if (model == "corvo") {
    for (const auto& frame : device->ModelAs<hidsim::CorvoModel>().Frames()) {
      lines.push_back(Hex(frame.data(), frame.size()));
    }
  } else {
    for (const hidsim::Report& report : device->Log()) {
      if (report.toDevice && report.call == hidsim::Call::Write) {
        lines.push_back(Hex(report.bytes.data(), report.bytes.size()));
      }
    }
  }
  return lines;
}

std::string Run(const std::string& line) {
  std::istringstream words(line);
  std::string verb, model;
  words >> verb >> model;
  if (verb == "unplug") {
    std::shared_ptr<hidsim::Device> device = Find(model);
    if (!device) return "no such keyboard\n";
    hidsim::Bus::Instance().Unplug(device);
    QueueEvent('r');
    return "ok\n";
  }
  if (verb == "plug") {
    // A keyboard fresh from the box: the same paths, default lighting.
    std::shared_ptr<hidsim::Device> device = hidsim::Bus::MakeDevice(model, 0);
    if (!device) return "no such model\n";
    hidsim::Bus::Instance().Plug(device);
    {
      std::lock_guard lock(marksMutex);
      marks[model] = 0;
    }
    QueueEvent('a');
    return "ok\n";
  }
  if (verb == "state") return State(model);
  if (verb == "mark") {
    std::lock_guard lock(marksMutex);
    marks[model] = Received(model).size();
    return "ok\n";
  }
  if (verb == "received") {
    const std::vector<std::string> lines = Received(model);
    std::lock_guard lock(marksMutex);
    std::string out;
    for (std::size_t i = marks[model]; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
  }
  return "unknown\n";
}

void Serve(int listener) {
  // Signals are the service's: its main thread waits for SIGTERM.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    const int client = accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    std::string line;
    char c;
    while (read(client, &c, 1) == 1 && c != '\n') line += c;
    const std::string reply = Run(line);
    [[maybe_unused]] ssize_t n = write(client, reply.data(), reply.size());
    close(client);
  }
}

__attribute__((constructor)) void StartProbe() {
  if (pipe(eventPipe) != 0) return;
  const char* path = getenv("HALCY_PROBE_SOCKET");
  if (path == nullptr) return;
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0) {
    return;
  }
  std::thread(Serve, listener).detach();
}

}  // namespace

// The udev monitor of the hot-plug watcher, fed by the probe's events.
extern "C" {

udev_monitor* udev_monitor_new_from_netlink(udev*, const char*) {
  return reinterpret_cast<udev_monitor*>(&fakeMonitor);
}
int udev_monitor_filter_add_match_subsystem_devtype(udev_monitor*, const char*, const char*) {
  return 0;
}
int udev_monitor_enable_receiving(udev_monitor*) { return 0; }
int udev_monitor_get_fd(udev_monitor*) { return eventPipe[0]; }
udev_device* udev_monitor_receive_device(udev_monitor*) {
  char byte;
  if (read(eventPipe[0], &byte, 1) != 1) return nullptr;
  std::lock_guard lock(eventMutex);
  if (pendingActions.empty()) return nullptr;
  const char action = pendingActions.front();
  pendingActions.erase(0, 1);
  return reinterpret_cast<udev_device*>(action == 'a' ? &addEvent : &removeEvent);
}
const char* udev_device_get_action(udev_device* device) {
  return reinterpret_cast<FakeDevice*>(device)->action;
}
udev_device* udev_device_unref(udev_device*) { return nullptr; }
udev_monitor* udev_monitor_unref(udev_monitor*) { return nullptr; }
}
