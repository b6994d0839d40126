#include <errno.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#include "registry/device_registry.h"
#include "registry/hot_plug_watcher.h"

namespace halcy {

struct HotPlugWatcher::Impl {
  explicit Impl(DeviceRegistry& r)
      : registry(r), closeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), closeError(errno) {}
  ~Impl() {
    if (closeFd >= 0) close(closeFd);
  }

  int Fail(const std::string& what, int code) {
    std::lock_guard lock(errorLock);
    lastError = what + ": " + std::strerror(code);
    return -1;
  }

  DeviceRegistry& registry;
  int closeFd;
  int closeError;
  mutable std::mutex errorLock;
  std::string lastError;
};

namespace {

// The udev context and a monitor of hidraw nodes, as one owner.
struct Monitor {
  ~Monitor() {
    if (monitor != nullptr) udev_monitor_unref(monitor);
    if (context != nullptr) udev_unref(context);
  }
  // 0, or the errno of the step that failed, named in `step`.
  int Open(const char*& step) {
    step = "udev_new";
    context = udev_new();
    if (context == nullptr) return errno != 0 ? errno : ENOMEM;
    // Events from udev itself arrive after its rules have set the node's
    // access, so a scan can open what it finds.
    step = "udev_monitor_new_from_netlink";
    monitor = udev_monitor_new_from_netlink(context, "udev");
    if (monitor == nullptr) return errno != 0 ? errno : ENOMEM;
    step = "udev_monitor_filter_add_match_subsystem_devtype";
    if (int r = udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr);
        r < 0) {
      return -r;
    }
    step = "udev_monitor_enable_receiving";
    if (int r = udev_monitor_enable_receiving(monitor); r < 0) return -r;
    return 0;
  }

  udev* context = nullptr;
  udev_monitor* monitor = nullptr;
};

}  // namespace

HotPlugWatcher::HotPlugWatcher(DeviceRegistry& registry)
    : impl_(std::make_unique<Impl>(registry)) {}

HotPlugWatcher::~HotPlugWatcher() = default;

int HotPlugWatcher::RunHotPlugWatcher(const std::function<void()>& watching) {
  if (impl_->closeFd < 0) return impl_->Fail("eventfd for the close request", impl_->closeError);
  Monitor source;
  const char* step = "";
  errno = 0;
  if (int e = source.Open(step); e != 0) return impl_->Fail(step, e);
  // Events from here on queue in the monitor's socket while `watching` runs.
  if (watching) watching();
  pollfd fds[2] = {{impl_->closeFd, POLLIN, 0}, {udev_monitor_get_fd(source.monitor), POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return impl_->Fail("poll on the udev monitor", errno);
    }
    if (fds[0].revents != 0) return 0;
    if (fds[1].revents == 0) continue;
    udev_device* device = udev_monitor_receive_device(source.monitor);
    if (device == nullptr) {
      // Events were lost to a full socket buffer: a scan catches up with them.
      if (errno == ENOBUFS) impl_->registry.RescanDevices();
      continue;
    }
    const char* action = udev_device_get_action(device);
    HandleHotPlugEvent(HotPlugEventFromUdevAction(action != nullptr ? action : ""),
                       impl_->registry);
    udev_device_unref(device);
  }
}

void HotPlugWatcher::Close() {
  if (impl_->closeFd < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(impl_->closeFd, &one, sizeof one);
}

std::string HotPlugWatcher::LastError() const {
  std::lock_guard lock(impl_->errorLock);
  return impl_->lastError;
}

}  // namespace halcy
