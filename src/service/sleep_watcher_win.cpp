#include "service/sleep_watcher.h"

namespace halcy {

// On Windows the power events reach the service's control handler (resume
// from sleep and hibernation, the display back on Modern Standby), which has
// the lighting replayed: there is nothing to watch here, and a service's
// window would not see the display's return anyway.
struct SleepWatcher::Impl {};

SleepWatcher::SleepWatcher(std::function<void()>, std::string) : impl_(std::make_unique<Impl>()) {}

SleepWatcher::~SleepWatcher() = default;

int SleepWatcher::Run() { return 0; }

std::string SleepWatcher::LastError() const { return {}; }

void SleepWatcher::Close() {}

}  // namespace halcy
