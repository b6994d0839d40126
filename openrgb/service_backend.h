#pragma once
// The keyboards through the service's socket (named pipe on Windows), as any
// client reaches them: the typed client library. This file and its .cpp are
// the only ones that know the client library.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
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
                 const Rgb& colour, std::uint8_t value) override;
  bool Commit(const KeyboardDescription& keyboard) override;
  WatchEnd WatchList(const std::function<void()>& changed) override;
  void Interrupt() override;
  void Release() override { client_.Close(); }
  bool Rescan() override;

 private:
  bool Connected();
  // Runs `request` on the connection; once more on a fresh one when the
  // service had closed an idle connection before it.
  template <class F>
  bool Run(const F& request);
  void Identify(const client::Keyboard& typed, KeyboardDescription& keyboard);
  // True when the operation was done; a broken connection is closed, so
  // that a late reply never answers a later request.
  template <class T>
  bool Done(const client::Result<T>& result);

  std::string endpoint_;
  client::Client client_;
  std::chrono::steady_clock::time_point retryAt_{};
  // Path and identity by device id, asked for once per keyboard.
  std::map<std::uint32_t, KeyboardDescription> known_;
  // Interrupt against the watching thread's connect and close.
  std::mutex watchMutex_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace halcy::openrgb
