// Writes the unit, the udev rule and the sysusers file that the package
// ships, with the functions and settings -install uses, so the two never
// drift apart. Run at build time: system_files OUTPUT_DIRECTORY PROGRAM_PATH
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "service/hc_service.h"
#include "service/service_manager_linux.h"
#include "service/systemd_text.h"
#include "service/text.h"

namespace {

namespace fs = std::filesystem;

bool Write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "system_files: cannot write " << path.string() << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || argv[2][0] != '/') {
    std::cerr << "usage: system_files OUTPUT_DIRECTORY ABSOLUTE_PROGRAM_PATH\n";
    return 2;
  }
  const fs::path directory = argv[1];
  std::error_code ec;
  fs::create_directories(directory, ec);

  // The account and group -install would use: the installer's own defaults.
  const halcy::SystemdSettings settings;
  const std::string description = halcy::Narrow(halcy::kServiceDisplayName);
  halcy::SystemdUnitSettings unit{description, argv[2], settings.account, settings.usersGroup};
  unit.origin = "Installed by the halcy-tovi package; removed with it.";

  const bool written =
      Write(directory / (halcy::Narrow(halcy::kServiceName) + ".service"),
            halcy::SystemdUnitText(unit)) &&
      Write(directory / fs::path(halcy::kUdevRulePath).filename(),
            halcy::UdevRuleText(settings.account)) &&
      Write(directory / fs::path(halcy::kSysusersPath).filename(),
            halcy::SysusersText(settings.account, description, settings.usersGroup));
  return written ? 0 : 1;
}
