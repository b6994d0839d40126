#pragma once
// The state file: every remembered keyboard with the requests to replay.
// Text, one record a line, closed by a check line, so that a file cut short
// or changed by hand is seen as such.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lighting/keyboard_lighting.h"

namespace halcy {

// Keyed by the keyboard's identity (model and serial number or path).
using LightingTable = std::map<std::string, KeyboardLighting>;

std::string FormatStateFile(const LightingTable& table);
// Null when the text is not a whole, intact state file. Requests whose model
// no longer describes them as lighting are left out.
std::optional<LightingTable> ParseStateFile(const std::string& text);

}  // namespace halcy
