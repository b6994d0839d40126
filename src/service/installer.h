#pragma once

#include "service/console.h"
#include "service/service_manager.h"

namespace halcy {

// The console commands behind -install and -delete. Every step is reported
// on `console`; nothing is returned.
void InstallCommand(ServiceManager& manager, Console& console);
void DeleteCommand(ServiceManager& manager, Console& console);

}  // namespace halcy
