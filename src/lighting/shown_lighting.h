#pragma once
// What a keyboard shows by what the service remembers telling it: the colour
// of each key, read from the remembered requests with the model's data.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "lighting/keyboard_lighting.h"
#include "wire/model_data.h"

namespace halcy {

struct ShownKey {
  std::uint8_t code;  // the key's own code in the model's layout
  std::array<std::uint8_t, 3> colour;
};

// `held` is what the keyboard took (oldest first), `pending` what it was told
// since its last commit; of these only the commands the model shows at once
// count. Keys no remembered request coloured are left out; the rest come in
// the layout's order.
std::vector<ShownKey> ShownColours(const ModelData& model, std::span<const LightingEntry> held,
                                   std::span<const LightingEntry> pending);

}  // namespace halcy
