#include "registry/hot_plug_watcher.h"

#include "registry/device_registry.h"

namespace halcy {

bool EventRunsScan(HotPlugEvent event) {
  return event == HotPlugEvent::Arrival || event == HotPlugEvent::Removal ||
         event == HotPlugEvent::Changed;
}

bool HandleHotPlugEvent(HotPlugEvent event, DeviceRegistry& registry) {
  if (!EventRunsScan(event)) return false;
  registry.RescanDevices();
  return true;
}

HotPlugEvent HotPlugEventFromUdevAction(std::string_view action) {
  if (action == "add") return HotPlugEvent::Arrival;
  if (action == "remove") return HotPlugEvent::Removal;
  // At boot a scan can meet a node before udev has given it the service's
  // group; the installer's and an admin's "udevadm trigger" sends "change".
  if (action == "change") return HotPlugEvent::Changed;
  return HotPlugEvent::Other;
}

HotPlugEvent HotPlugEventFromDeviceChange(std::uint32_t event) {
  constexpr std::uint32_t kArrival = 0x8000;
  constexpr std::uint32_t kRemoveComplete = 0x8004;
  if (event == kArrival) return HotPlugEvent::Arrival;
  if (event == kRemoveComplete) return HotPlugEvent::Removal;
  return HotPlugEvent::Other;
}

}  // namespace halcy
