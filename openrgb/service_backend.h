#pragma once
// The keyboards through the service's socket, as any client reaches them.
// This file and its .cpp are the only ones that know the service's request
// bytes.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "keyboard_backend.h"

namespace halcy::openrgb {

class ServiceBackend : public KeyboardBackend {
 public:
  // One request out, one reply back; null when no reply came.
  using Exchange = std::function<std::optional<Bytes>(std::span<const std::uint8_t> request)>;

  explicit ServiceBackend(Exchange exchange) : exchange_(std::move(exchange)) {}

  // An exchange over the service's socket (named pipe on Windows) at
  // `endpoint`; it connects on first use and again after the connection broke.
  static Exchange OverSocket(const std::string& endpoint);

  std::optional<std::vector<KeyboardDescription>> ListKeyboards() override;
  bool SetKeyColour(const KeyboardDescription& keyboard, std::uint8_t key,
                    const Rgb& colour) override;
  bool SetAllKeys(const KeyboardDescription& keyboard, const Rgb& colour) override;
  bool SetEffect(const KeyboardDescription& keyboard, const EffectCommand& effect,
                 const Rgb& colour) override;
  bool Commit(const KeyboardDescription& keyboard) override;

 private:
  bool Command(const KeyboardDescription& keyboard, std::uint8_t command,
               std::span<const std::uint8_t> arguments);

  Exchange exchange_;
  // HID paths by device id, asked for once per keyboard.
  std::map<std::uint32_t, std::string> paths_;
};

}  // namespace halcy::openrgb
