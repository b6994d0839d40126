#pragma once

#include <cstdint>
#include <span>

#include "devices/model_descriptor.h"

namespace halcy {

// What a request of this model leaves on the keyboard (model descriptor).
LightingEffect DescribeCorvoLighting(std::span<const std::uint8_t> request);

}  // namespace halcy
