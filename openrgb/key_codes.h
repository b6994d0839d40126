#pragma once
// The keys a model addresses, as a client names them: key codes for the
// Basso and the Corvo, key indexes for the Alto.

#include <cstdint>
#include <vector>

#include "keyboard_backend.h"

namespace halcy::openrgb {

std::vector<std::uint8_t> AddressableKeys(KeyboardModel model);

}  // namespace halcy::openrgb
