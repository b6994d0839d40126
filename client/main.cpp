#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "halcyctl.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  halcy::client::HalcyctlOptions options;
  options.interactive = isatty(STDERR_FILENO) == 1;
  // NO_COLOR set to anything but an empty string asks for no colour.
  const char* noColour = std::getenv("NO_COLOR");
  options.colour = isatty(STDOUT_FILENO) == 1 && (noColour == nullptr || *noColour == '\0');
  return halcy::client::RunHalcyctl(args, std::cout, std::cerr, options);
}
