#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/service_control.h"

namespace halcy {

// What the Linux adapters write and read: the sd_notify message of a status
// report, the installed files, and the state systemctl reports.

std::string SystemdNotifyText(const ServiceStatus& status);

struct SystemdUnitSettings {
  std::string description;
  std::string programPath;  // absolute, unquoted
  std::string account;      // user and group the service runs as
  std::string usersGroup;   // the group that may use the service's socket
  // The unit's first line: who put the file there and what takes it away.
  std::string origin = "Written by the service's -install; removed by its -delete.";
};

// ExecStart's one word: the path in double quotes, with what systemd would
// otherwise read as an escape, a specifier or a variable escaped.
std::string QuoteExecPath(std::string_view path);
std::string SystemdUnitText(const SystemdUnitSettings& settings);
// One line per supported product id: its hidraw nodes belong to `account`.
std::string UdevRuleText(const std::string& account);
std::string SysusersText(const std::string& account, const std::string& description,
                         const std::string& usersGroup);

// The ActiveState systemctl shows, as a service state; false when unknown.
bool ParseActiveState(std::string_view activeState, std::uint32_t& state);

}  // namespace halcy
