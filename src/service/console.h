#pragma once

#include <memory>
#include <string>

namespace halcy {

// Standard output of the program, for the usage text and the installer.
class Console {
 public:
  virtual ~Console() = default;
  // Writes `text` as it stands and flushes, so a line in progress shows.
  virtual void Print(const std::wstring& text) = 0;
};

std::unique_ptr<Console> MakeConsole();

}  // namespace halcy
