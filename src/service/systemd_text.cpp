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

std::string Hex4(std::uint16_t id) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", id);
  return text;
}

}  // namespace

std::string SystemdNotifyText(const ServiceStatus& status) {
  std::string text;
  if (status.currentState == ServiceRunning) text += "READY=1\n";
  if (status.currentState == ServiceStopPending) text += "STOPPING=1\n";
  text += "STATUS=";
  text += StateText(status.currentState);
  if (status.currentState == ServiceStopped && status.win32ExitCode != 0) {
    char code[32];
    std::snprintf(code, sizeof code, " w/err 0x%08lx",
                  static_cast<unsigned long>(status.win32ExitCode));
    text += code;
  }
  return text;
}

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

// A start that fails (the endpoint cannot be made, say) or a crash is tried
// again after a pause; a clean stop is not.
std::string SystemdUnitText(const SystemdUnitSettings& s) {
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
         "RestartSec=5\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string UdevRuleText(const std::string& account) {
  std::string text = "# The keyboards' HID interfaces belong to the lighting service's account.\n";
  for (const ModelData* model : AllModelData()) {
    for (std::uint16_t productId : model->productIds) {
      text += "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"" + Hex4(settings::kVendorId) +
              "\", ATTRS{idProduct}==\"" + Hex4(productId) + "\", OWNER=\"" + account +
              "\", MODE=\"0600\"\n";
    }
  }
  return text;
}

std::string SysusersText(const std::string& account, const std::string& description,
                         const std::string& usersGroup) {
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
