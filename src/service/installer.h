#pragma once

#include <string>
#include <string_view>

#include "service/console.h"
#include "service/service_manager.h"

namespace halcy {

// The console commands behind -install and -delete. Every step is reported
// on `console`; nothing is returned.
void InstallCommand(ServiceManager& manager, Console& console);
void DeleteCommand(ServiceManager& manager, Console& console);
// For a service registered by the MSI's ServiceInstall, which cannot make
// them: the settings of InstalledServiceConfig beyond CreateService's. True
// when they are all made.
bool ConfigureCommand(ServiceManager& manager, Console& console);

// The settings -install registers beyond CreateService's own.
ServiceConfig InstalledServiceConfig(const std::wstring& programPath);

// True when `path` names something inside `folder` (or below it): compared
// without regard to ASCII case, "\\" and "/" alike, and never through a
// "." or ".." step.
bool IsInsideFolder(std::wstring_view path, std::wstring_view folder);

}  // namespace halcy
