/*
 * SIGTERM and SIGINT set a flag reached through a global pointer, which is stored before the
 * handlers are installed so neither finds it null.
 */
#include <signal.h>

#include "stop_signal.h"

namespace halcy::openrgb {
namespace {

std::atomic<bool>* gStop = nullptr;

void OnSignal(int) { gStop->store(true); }

}  // namespace

void WatchStopRequests(std::atomic<bool>& stop) {
  gStop = &stop;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace halcy::openrgb
