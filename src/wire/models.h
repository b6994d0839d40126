#pragma once
// Which model a product id in a reply belongs to, for clients: generated
// from the build's model list.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace halcy {

struct ModelName {
  std::uint16_t productId;
  const char* name;  // lower case: "alto", "basso", "corvo"
};

// Every product id of the build's models, in model-list order.
std::span<const ModelName> ModelNames();
// The model of a product id; empty when the build has none.
std::string ModelNameOf(std::uint16_t productId);

}  // namespace halcy
