/*
 * Console control events set a flag through a global pointer, stored before the handler is
 * registered.
 */
#include <windows.h>

#include "stop_signal.h"

namespace halcy::openrgb {
namespace {

std::atomic<bool>* gStop = nullptr;

BOOL WINAPI OnControl(DWORD) {
  gStop->store(true);
  return TRUE;
}

}  // namespace

void WatchStopRequests(std::atomic<bool>& stop) {
  gStop = &stop;
  SetConsoleCtrlHandler(OnControl, TRUE);
}

}  // namespace halcy::openrgb
