#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "halcyctl.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  halcy::client::HalcyctlOptions options;
  options.interactive = isatty(STDERR_FILENO) == 1;
  return halcy::client::RunHalcyctl(args, std::cout, std::cerr, options);
}
