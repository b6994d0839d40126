#pragma once
// A C++17 face for the C API in halcy/halcy.h, all inline: the library's ABI
// stays the C one, so an application built with another compiler or
// standard library links the same libhalcy-client.so.1. Failures throw
// halcy::Error with the code and the library's text. The thread rules and
// time-outs are the C API's: one Client from one thread at a time, except
// Cancel().

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "halcy/halcy.h"

namespace halcy {

class Error : public std::runtime_error {
 public:
  Error(halcy_error code, const std::string& text) : std::runtime_error(text), code_(code) {}
  halcy_error code() const noexcept { return code_; }

 private:
  halcy_error code_;
};

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0;
};

class Client {
 public:
  // Connects at once; `endpoint` empty: the default.
  explicit Client(const std::string& endpoint = {}, std::uint32_t connectTimeoutMs = 0)
      : handle_(halcy_client_new()) {
    if (handle_ == nullptr) throw Error(HALCY_NO_MEMORY, halcy_strerror(HALCY_NO_MEMORY));
    const halcy_error code =
        halcy_connect(handle_, endpoint.empty() ? nullptr : endpoint.c_str(), connectTimeoutMs);
    if (code != HALCY_OK) {
      Error error(code, halcy_last_error(handle_));
      halcy_client_free(handle_);
      throw error;
    }
  }
  ~Client() { halcy_client_free(handle_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::vector<halcy_keyboard> Keyboards() {
    std::vector<halcy_keyboard> keyboards(8, Blank());
    for (;;) {
      std::size_t count = 0;
      Check(halcy_list_keyboards(handle_, keyboards.data(), keyboards.size(), &count));
      if (count <= keyboards.size()) {
        keyboards.resize(count);
        return keyboards;
      }
      keyboards.assign(count, Blank());  // more came than fitted: ask again
    }
  }
  void SetKeyColour(const halcy_keyboard& keyboard, std::uint8_t key, Colour colour) {
    Check(halcy_set_key_colour(handle_, &keyboard, key, {colour.r, colour.g, colour.b}));
  }
  void SetAllKeysColour(const halcy_keyboard& keyboard, Colour colour) {
    Check(halcy_set_all_keys_colour(handle_, &keyboard, {colour.r, colour.g, colour.b}));
  }
  void Commit(const halcy_keyboard& keyboard) { Check(halcy_commit(handle_, &keyboard)); }
  // `progress` gets the milliseconds waited; returning false stops the wait.
  void Flash(const halcy_keyboard& keyboard, const std::string& path,
             const std::function<bool(std::uint32_t)>& progress = {}) {
    auto call = [](std::uint32_t ms, void* user) -> int {
      auto& f = *static_cast<const std::function<bool(std::uint32_t)>*>(user);
      try {
        return f(ms) ? 0 : 1;
      } catch (...) {
        return 1;  // nothing may unwind through the C library
      }
    };
    Check(halcy_flash(handle_, &keyboard, path.c_str(), progress ? +call : nullptr,
                      const_cast<std::function<bool(std::uint32_t)>*>(&progress), nullptr));
  }
  // From any thread: stops a Flash running on this client.
  void Cancel() noexcept { halcy_cancel(handle_); }
  void SetReplyTimeout(std::uint32_t ms) { Check(halcy_set_reply_timeout(handle_, ms)); }
  // The C handle, for the calls this class does not wrap.
  halcy_client* handle() noexcept { return handle_; }

 private:
  static halcy_keyboard Blank() {
    halcy_keyboard keyboard = HALCY_KEYBOARD_INIT;
    return keyboard;
  }
  void Check(halcy_error code) {
    if (code != HALCY_OK) throw Error(code, halcy_last_error(handle_));
  }

  halcy_client* handle_;
};

}  // namespace halcy
