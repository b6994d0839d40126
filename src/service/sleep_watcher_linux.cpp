/*
 * Listens on D-Bus for logind's PrepareForSleep signal and calls the resumed callback when it
 * carries false. Run() connects, adds the match and then loops: it lets sd-bus handle what has
 * arrived, then waits in poll on the bus and an eventfd. Close() writes to that eventfd to end the
 * loop. The callback runs on Run()'s thread, so a slow one holds up the loop.
 */
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "service/sleep_watcher.h"

namespace halcy {

struct SleepWatcher::Impl {
  Impl(std::function<void()> r, std::string a)
      : resumed(std::move(r)), address(std::move(a)), closeFd(eventfd(0, EFD_CLOEXEC)) {}
  ~Impl() {
    if (closeFd >= 0) close(closeFd);
  }

  static int OnPrepareForSleep(sd_bus_message* message, void* self, sd_bus_error*) {
    int sleeping = 1;
    // sd-bus stores a D-Bus boolean as an int. A message that cannot be read is passed over and
    // listening goes on.
    if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
    // false: the system has just woken up.
    if (!sleeping) static_cast<Impl*>(self)->resumed();
    return 0;
  }

  int Fail(const std::string& what, int negativeErrno) {
    // sd-bus reports errors as negated errno values: -2 becomes strerror(2).
    lastError = what + ": " + std::strerror(-negativeErrno);
    return -1;
  }

  sd_bus* Connect() {
    sd_bus* bus = nullptr;
    int r = 0;
    if (address.empty()) {
      r = sd_bus_open_system(&bus);
      if (r >= 0) return bus;
      Fail("connect to the system bus", r);
      return nullptr;
    }
    // A connection built by hand must be told that a bus daemon is at the other end;
    // sd_bus_open_system does that itself. The chain stops at the first failure, so r holds its
    // code.
    if ((r = sd_bus_new(&bus)) < 0 || (r = sd_bus_set_address(bus, address.c_str())) < 0 ||
        (r = sd_bus_set_bus_client(bus, 1)) < 0 || (r = sd_bus_start(bus)) < 0) {
      Fail("connect to the bus " + address, r);
      sd_bus_unref(bus);
      return nullptr;
    }
    return bus;
  }

  int Run() {
    if (closeFd < 0) return Fail("eventfd", -EMFILE);
    sd_bus* bus = Connect();
    if (bus == nullptr) return -1;
    sd_bus_slot* slot = nullptr;
    // Only logind may send it: the bus checks the sender's name.
    if (const int r = sd_bus_match_signal(
            bus, &slot, "org.freedesktop.login1", "/org/freedesktop/login1",
            "org.freedesktop.login1.Manager", "PrepareForSleep", &OnPrepareForSleep, this);
        r < 0) {
      sd_bus_flush_close_unref(bus);
      return Fail("listen for PrepareForSleep", r);
    }
    int result = 0;
    for (;;) {
      int processed;
      // Drain first: sd-bus may already hold messages it has read, for which poll would not wake.
      while ((processed = sd_bus_process(bus, nullptr)) > 0) {
      }
      if (processed < 0) {
        result = Fail("the bus went away", processed);
        break;
      }
      std::uint64_t timeoutUs = UINT64_MAX;
      sd_bus_get_timeout(bus, &timeoutUs);
      int timeoutMs = -1;
      if (timeoutUs != UINT64_MAX) timeoutMs = static_cast<int>(timeoutUs / 1000 + 1);
      pollfd fds[2] = {{closeFd, POLLIN, 0},
                       {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}};
      if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
        result = Fail("poll", -errno);
        break;
      }
      // The eventfd is never read and so stays readable: a Close() made before Run() still ends it
      // here.
      if (fds[0].revents != 0) break;
    }
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
    return result;
  }

  std::function<void()> resumed;
  std::string address;
  int closeFd;
  // Written on Run()'s thread without a lock, hence read only after Run() has returned.
  std::string lastError;
};

SleepWatcher::SleepWatcher(std::function<void()> resumed, std::string busAddress)
    : impl_(std::make_unique<Impl>(std::move(resumed), std::move(busAddress))) {}

SleepWatcher::~SleepWatcher() = default;

int SleepWatcher::Run() { return impl_->Run(); }

std::string SleepWatcher::LastError() const { return impl_->lastError; }

void SleepWatcher::Close() {
  if (impl_->closeFd < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(impl_->closeFd, &one, sizeof one);
}

}  // namespace halcy
