/*
 * Builds the texts that tie the service to a Linux system (notify message, unit, udev rules,
 * sysusers entries) and turns systemctl's active state back into a service state. The functions
 * keep no state and touch no files. The texts lean on one another: the unit's Type=notify waits
 * for the READY=1 of the notify text, and its User, Group and SupplementaryGroups need the account
 * and group that the sysusers text declares, so both must be given the same names.
 */
#include "service/systemd_text.h"

#include <cstdio>

#include "halcy/settings.h"
#include "wire/model_data.h"

namespace halcy {
namespace {

const char* StateText(std::uint32_t state) {
  switch (state) {
    case ServiceStopped:
      return "Stopped";
    case ServiceStartPending:
      return "Start pending";
    case ServiceStopPending:
      return "Stop pending";
    case ServiceRunning:
      return "Running";
    case ServiceContinuePending:
      return "Continue pending";
    case ServicePausePending:
      return "Pause pending";
    case ServicePaused:
      return "Paused";
    default:
      return "Unknown";
  }
}

// Four lower-case digits with leading zeros, as sysfs shows USB ids, because udev compares them as
// text: 0x1b gives "001b".
std::string Hex4(std::uint16_t id) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", id);
  return text;
}

}  // namespace

std::string SystemdNotifyText(const ServiceStatus& status) {
  std::string text;
  // READY=1 goes out only in the running state, so a Type=notify start stays pending while the
  // status is "Start pending".
  if (status.currentState == ServiceRunning) text += "READY=1\n";
  if (status.currentState == ServiceStopPending) text += "STOPPING=1\n";
  text += "STATUS=";
  text += StateText(status.currentState);
  // Only a stop with a nonzero code shows it: code 5 gives "STATUS=Stopped w/err 0x00000005". That
  // suffix is 17 characters, well within the buffer.
  if (status.currentState == ServiceStopped && status.win32ExitCode != 0) {
    char code[32];
    std::snprintf(code, sizeof code, " w/err 0x%08lx",
                  static_cast<unsigned long>(status.win32ExitCode));
    text += code;
  }
  return text;
}

// The quotes keep a path with blanks one word, and a percent sign is doubled: /opt/50% off/x
// becomes "/opt/50%% off/x".
std::string QuoteExecPath(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

// What the service may touch, and nothing more; each line is checked under a
// real systemd by scripts/systemd_test.sh.
constexpr const char* kServiceHardening =
    "# The keyboards' hidraw nodes, the socket and remembered lighting; nothing else.\n"
    "StateDirectoryMode=0700\n"
    "UMask=0077\n"
    "NoNewPrivileges=yes\n"
    "CapabilityBoundingSet=\n"
    "ProtectSystem=strict\n"
    "ProtectHome=yes\n"
    "PrivateTmp=yes\n"
    "PrivateMounts=yes\n"
    "DevicePolicy=closed\n"
    "DeviceAllow=char-hidraw rw\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "# Not ProtectProc=invisible: whether a client sits at the local seat is read\n"
    "# from its process's entry, which that would hide.\n"
    "ProcSubset=pid\n"
    "# The socket, the journal, the system bus (resume) and the udev monitor (hot-plug).\n"
    "RestrictAddressFamilies=AF_UNIX AF_NETLINK\n"
    "IPAddressDeny=any\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "SystemCallArchitectures=native\n"
    "# @privileged stays: the socket is given its group with fchownat.\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@resources\n"
    "SystemCallErrorNumber=EPERM\n"
    "RemoveIPC=yes\n";

// A start that fails (the endpoint cannot be made, say) or a crash is tried
// again after a pause; a clean stop is not.
std::string SystemdUnitText(const SystemdUnitSettings& s) {
  // The hardening lines are [Service] settings, so they must stay ahead of [Install]. Apart from
  // the program path, the values go in as they are; origin has to be a single line, since only its
  // first line is marked as a comment.
  return "# " + s.origin +
         "\n"
         "[Unit]\n"
         "Description=" +
         s.description +
         "\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" +
         QuoteExecPath(s.programPath) +
         "\n"
         "User=" +
         s.account +
         "\n"
         "Group=" +
         s.account +
         "\n"
         "SupplementaryGroups=" +
         s.usersGroup +
         "\n"
         "RuntimeDirectory=halcy\n"
         "RuntimeDirectoryMode=0755\n"
         "StateDirectory=halcy\n"
         "Restart=on-failure\n"
         "RestartSec=5\n" +
         kServiceHardening +
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string UdevRuleText(const std::string& account) {
  std::string text = "# The keyboards' HID interfaces belong to the lighting service's account.\n";
  for (const ModelData* model : AllModelData()) {
    for (std::uint16_t productId : model->productIds) {
      // In a udev rule == matches and = assigns. ATTRS also searches the node's parent devices,
      // where the USB ids are found, and mode 0600 leaves the node to its owner alone.
      text += "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"" + Hex4(settings::kVendorId) +
              "\", ATTRS{idProduct}==\"" + Hex4(productId) + "\", OWNER=\"" + account +
              "\", MODE=\"0600\"\n";
    }
  }
  return text;
}

std::string SysusersText(const std::string& account, const std::string& description,
                         const std::string& usersGroup) {
  // A dash as the id lets systemd-sysusers pick a free one. The u line also creates a group with
  // the account's name, which the unit's Group= relies on.
  return "# The lighting service's account, and the group of the desktop users\n"
         "# admitted to its socket (usermod -aG " +
         usersGroup +
         " NAME).\n"
         "u " +
         account + " - \"" + description +
         "\"\n"
         "g " +
         usersGroup + " -\n";
}

// Trailing line breaks and blanks are cut first, so "active\n" from a command's output gives
// ServiceRunning. A reloading unit counts as running and a failed one as stopped. For an unknown
// word the caller's state is left as it was.
bool ParseActiveState(std::string_view activeState, std::uint32_t& state) {
  while (!activeState.empty() && (activeState.back() == '\n' || activeState.back() == ' ')) {
    activeState.remove_suffix(1);
  }
  if (activeState == "active" || activeState == "reloading") {
    state = ServiceRunning;
  } else if (activeState == "activating") {
    state = ServiceStartPending;
  } else if (activeState == "deactivating") {
    state = ServiceStopPending;
  } else if (activeState == "inactive" || activeState == "failed") {
    state = ServiceStopped;
  } else {
    return false;
  }
  return true;
}

}  // namespace halcy
