#pragma once

#include <string>
#include <vector>

#include "service/console.h"
#include "service/event_log.h"
#include "service/hc_service.h"
#include "service/service_control.h"
#include "service/service_manager.h"
#include "service/thread_pool.h"

namespace halcy {

enum class CommandLineAction {
  Install,
  Delete,
  // The settings of -install beyond CreateService's, for a service that the
  // MSI's ServiceInstall registered.
  Configure,
  // A switch that is neither: end at once, silently.
  Ignore,
  RunService,
};

// `args` holds the program path first. Only the first argument after it is
// looked at, and only when it begins with "-" or "/".
CommandLineAction ParseCommandLine(const std::vector<std::wstring>& args);

// The operating system as the program sees it.
struct ServicePlatform {
  ServiceControl& control;
  EventLog& eventLog;
  ThreadPool& threads;
  ServiceManager& manager;
  Console& console;
};

// The program entry of Halcy_Tovi-Service; returns the process exit status.
int RunProgram(const std::vector<std::wstring>& args, ServicePlatform& platform,
               ServicePartsFactory makeParts, KeyboardServiceSettings settings = {});

}  // namespace halcy
