/*
 * Connects the stop flag before running the program, which gets the arguments after its own name
 * and the standard streams.
 */
#include <atomic>
#include <iostream>
#include <string>
#include <vector>

#include "program.h"
#include "stop_signal.h"

int main(int argc, char** argv) {
  static std::atomic<bool> stop{false};
  halcy::openrgb::WatchStopRequests(stop);
  return halcy::openrgb::RunProgram(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                    std::cerr, stop);
}
