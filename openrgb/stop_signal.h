#pragma once
// Turns the platform's stop requests (SIGTERM and SIGINT; Ctrl+C and console
// close on Windows) into a flag the run loop looks at.

#include <atomic>

namespace halcy::openrgb {

// `stop` must outlive the process's handling of signals.
void WatchStopRequests(std::atomic<bool>& stop);

}  // namespace halcy::openrgb
