#pragma once
// A model's keys as OpenRGB clients draw them, from the model data: one LED
// per physical key, named as those clients label keys ("Key: Escape"), and
// the matrix map that places each LED on a grid of whole keys.

#include <cstdint>
#include <string>
#include <vector>

#include "wire/model_data.h"

namespace halcy::openrgb {

struct KeyboardLayout {
  std::vector<const KeyPlace*> keys;  // LED i is keys[i]; a key's second code is left out
  std::uint32_t height = 0;           // rows
  std::uint32_t width = 0;            // columns of whole keys
  std::vector<std::uint32_t> matrix;  // height x width, row by row: LED index or kNoLed
};

KeyboardLayout LayoutOf(const ModelData& model);

// "Key: Escape", "Key: Number Pad 7", "Key: Left Control".
std::string LedName(const KeyPlace& key);

}  // namespace halcy::openrgb
