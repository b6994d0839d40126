#include "service/service_control.h"

namespace halcy {

int ProcessExitStatus(std::uint32_t exitCode) {
  if (exitCode == 0) return 0;
  // A status is 8 bits; a larger code must not wrap round to success.
  return exitCode <= 255 ? static_cast<int>(exitCode) : 255;
}

bool ResumeFilter::Resumed(std::uint32_t eventType, std::uint32_t eventData) {
  if (eventType == kPowerResumeAutomatic || eventType == kPowerResumeSuspend) return true;
  if (eventType != kPowerDisplayState) return false;
  const bool back = displayKnown_ && display_ == 0 && eventData != 0;
  displayKnown_ = true;
  display_ = eventData;
  return back;
}

}  // namespace halcy
