// An application outside the tree, in C++ (halcy/halcy.hpp): lights every
// keyboard, then flashes the Alto with the file named on the command line,
// showing how long it has waited.
#include <halcy/halcy.hpp>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: flash_alto FILE.hex\n";
    return 2;
  }
  try {
    halcy::Client client;
    for (const halcy_keyboard& keyboard : client.Keyboards()) {
      client.SetKeyColour(keyboard, 5, {0, 128, 255});
      if (std::string(keyboard.model) != "alto") continue;
      client.Flash(keyboard, argv[1], [](std::uint32_t ms) {
        if (ms % 1000 < 100) std::cout << "waited " << ms << " ms\n";
        return true;
      });
      std::cout << "flashed 0x" << std::hex << keyboard.id << "\n";
    }
  } catch (const halcy::Error& e) {
    std::cerr << "error " << e.code() << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
