#pragma once
// The keyboards through the service's socket (named pipe on Windows), as any
// client reaches them: the typed client library. This file and its .cpp are
// the only ones that know the client library.

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "halcy/client.h"
#include "keyboard_backend.h"

namespace halcy::openrgb {

class ServiceBackend : public KeyboardBackend {
 public:
  // `endpoint` empty: the service's default. Connects on first use, and again
  // after the connection broke or the service restarted.
  explicit ServiceBackend(std::string endpoint);

  std::optional<std::vector<KeyboardDescription>> ListKeyboards() override;
  bool SetKeyColour(const KeyboardDescription& keyboard, std::uint8_t key,
                    const Rgb& colour) override;
  bool SetAllKeys(const KeyboardDescription& keyboard, const Rgb& colour) override;
  bool SetEffect(const KeyboardDescription& keyboard, const EffectCommand& effect,
                 const Rgb& colour) override;
  bool Commit(const KeyboardDescription& keyboard) override;

 private:
  bool Connected();
  // True when the operation was done; a broken connection is closed, so
  // that a late reply never answers a later request.
  template <class T>
  bool Done(const client::Result<T>& result);

  std::string endpoint_;
  client::Client client_;
  std::chrono::steady_clock::time_point retryAt_{};
  // HID paths by device id, asked for once per keyboard.
  std::map<std::uint32_t, std::string> paths_;
};

}  // namespace halcy::openrgb
