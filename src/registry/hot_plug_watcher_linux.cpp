#include <errno.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "registry/device_registry.h"
#include "registry/hot_plug_watcher.h"

namespace halcy {

struct HotPlugWatcher::Impl {
  explicit Impl(DeviceRegistry& r) : registry(r), closeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Impl() {
    if (closeFd >= 0) close(closeFd);
  }

  DeviceRegistry& registry;
  int closeFd;
};

namespace {

// The udev context and a monitor of hidraw nodes, as one owner.
struct Monitor {
  ~Monitor() {
    if (monitor != nullptr) udev_monitor_unref(monitor);
    if (context != nullptr) udev_unref(context);
  }
  bool Open() {
    context = udev_new();
    if (context == nullptr) return false;
    // Events from udev itself arrive after its rules have set the node's
    // access, so a scan can open what it finds.
    monitor = udev_monitor_new_from_netlink(context, "udev");
    return monitor != nullptr &&
           udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr) >= 0 &&
           udev_monitor_enable_receiving(monitor) >= 0;
  }

  udev* context = nullptr;
  udev_monitor* monitor = nullptr;
};

}  // namespace

HotPlugWatcher::HotPlugWatcher(DeviceRegistry& registry)
    : impl_(std::make_unique<Impl>(registry)) {}

HotPlugWatcher::~HotPlugWatcher() = default;

int HotPlugWatcher::RunHotPlugWatcher() {
  if (impl_->closeFd < 0) return -1;
  Monitor source;
  if (!source.Open()) return -1;
  pollfd fds[2] = {{impl_->closeFd, POLLIN, 0}, {udev_monitor_get_fd(source.monitor), POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 0;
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

}  // namespace halcy
